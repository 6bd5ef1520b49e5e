// tavlo-history: shows, follows and exports the readings of a Tavlo data log.
#include <QApplication>
#include <QFileInfo>
#include <csignal>
#include <iostream>

#include "history/HistoryCommand.h"
#include "history/HistoryWindow.h"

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
    return 0;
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
  window.OpenLog(options.file);
  if (options.from || options.to)
    window.Plot()->ShowMinutes(options.from.value_or(window.Plot()->ViewFrom()),
                               options.to.value_or(window.Plot()->ViewTo()));
  return app.exec();
}
