// tavlo-history: shows, follows and exports the readings of a Tavlo data log.
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <csignal>
#include <iostream>

#include "history/HistoryCommand.h"
#include "history/HistoryWindow.h"
#include "platform/Paths.h"

namespace {
std::string Canonical(const QString& path) {
  const QString c = QFileInfo(path).canonicalFilePath();
  return (c.isEmpty() ? path : c).toStdString();
}

// Text that did not reach its reader (a full disk, a closed pipe) is a
// failure, not a success.
int Printed(std::ostream& out) {
  out.flush();
  return out ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tavlo::THistoryOptions options;
  const std::string error = tavlo::ParseHistoryArgs(args, options);
  if (!error.empty()) {
    std::cerr << "tavlo-history: " << error << " (see --help)\n";
    return 2;
  }
  if (options.help) {
    std::cout << tavlo::HistoryUsage();
    return Printed(std::cout);
  }
  if (options.version) {
    std::cout << "tavlo-history " << TAVLO_VERSION << "\n";
    return Printed(std::cout);
  }
  // The folder Tavlo works in when started the same way: the current one,
  // or, started from a menu (in the home folder or /), the data folder; its
  // log and those of its devices.
  if (options.files.empty()) {
    const std::string dir = tavlo::DefaultWorkDir(
        Canonical(QDir::currentPath()), Canonical(QDir::homePath()),
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString());
    const std::string folder = dir.empty() ? std::string(".") : dir;
    // Before Tavlo's first run the folder may not be there: its log is waited for.
    options.files.push_back(QFileInfo(QString::fromStdString(folder)).isDir() ? folder : folder + "/DtLgTavlo.txt");
  }
  // A file size limit is a write that fails with its reason, not a kill.
  std::signal(SIGXFSZ, SIG_IGN);
  // Exports draw into files only: they need no display, and cron has none.
  if (options.Headless()) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    return tavlo::RunHistoryHeadless(options, std::cerr);
  }
  const bool noDisplay = qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (noDisplay && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    std::cerr << "tavlo-history: no display to show the viewer on; --csv and --png work without one\n";
    return 1;
  }
  // Qt gets no options to act on: they are all ours.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);

  tavlo::THistoryWindow window;
  window.show();
  // Without a log yet (Tavlo's first run), the window waits for it.
  window.OpenLogs(options.files);
  if (options.from || options.to)
    window.Plot()->ShowMinutes(options.from.value_or(window.Plot()->ViewFrom()),
                               options.to.value_or(window.Plot()->ViewTo()));
  return app.exec();
}
