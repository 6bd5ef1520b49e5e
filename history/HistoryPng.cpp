// The PNG of an export, and the exports as the window's program runs them.
#include <QApplication>
#include <cstdio>
#include <memory>

#include "history/HistoryCommand.h"
#include "history/HistoryPlot.h"

namespace tavlo {

namespace {

std::string DrawHistoryPng(const THistoryOptions& options, const std::vector<THistorySource>& logs, int64_t from,
                           int64_t to) {
  // A script's error output carries our one line, not Qt's notes about
  // its surroundings.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
    if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(msg));
  });
  std::unique_ptr<QApplication> app;
  if (!QApplication::instance()) {
    static int argc = 1;
    static char name[] = "tavlo-history";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
  }
  THistoryPlot plot;
  plot.ShowLogs(logs);
  plot.ShowMinutes(from, to);
  return WriteHistoryPng(plot, options.png, options.width, options.height);
}

}  // namespace

int RunHistoryHeadless(const THistoryOptions& options, std::ostream& err) {
  return RunHistoryExport(options, err, &DrawHistoryPng);
}

}  // namespace tavlo
