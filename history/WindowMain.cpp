// What tavlo-history does with its window's libraries: the viewer, and
// exports that draw a PNG. The program loads this module only for them, so
// that an export to CSV starts without the libraries of windows and
// drawing.
#include <QApplication>

#include "history/HistoryCommand.h"
#include "history/HistoryWindow.h"
#include "history/WindowMain.h"

extern "C" int TavloHistoryWindowMain(int argc, char** argv, const tavlo::THistoryOptions& options) {
  (void)argc;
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
