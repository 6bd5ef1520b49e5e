// Tavlo: harvests readings from a web page into a data log and a strip chart.
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>
#include <iostream>

#include "app/CommandLine.h"
#include "app/tavlou1.h"
#include "app/tavlo_graph_u1.h"
#include "app/tavlo_readings_u1.h"
#include "platform/Errors.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"
#include "platform/RunMode.h"
#include "platform/Signals.h"

namespace {
std::string Canonical(const QString& path) {
  const QString c = QFileInfo(path).canonicalFilePath();
  return (c.isEmpty() ? path : c).toStdString();
}

// A start that cannot go on says why in one line, and in a box as well when
// someone may be looking at the screen.
int Refuse(const std::string& line, bool box) {
  std::cerr << line << "\n";
  if (box) QMessageBox::critical(nullptr, "Tavlo", QString::fromStdString(line));
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  tavlo::TCommandLine options;
  if (const std::string error = tavlo::ParseCommandLine({argv + 1, argv + argc}, options); !error.empty()) {
    std::cerr << "tavlo: " << error << " (see --help)\n";
    return 2;
  }
  if (options.help) {
    std::cout << tavlo::Usage();
    return 0;
  }
  if (options.version) {
    std::cout << "tavlo " << TAVLO_VERSION << "\n";
    return 0;
  }
  tavlo::SetHeadless(options.headless);
  // Whether there is a screen to show windows on is Qt's question; asked
  // here only so that the answer is one plain line instead of Qt's abort.
  if (options.headless) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  } else if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
             qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    std::cerr << "no display: set DISPLAY or start with --headless\n";
    return 1;
  }
  // Qt gets no options to act on: they are all ours.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  app.setQuitOnLastWindowClosed(false);
  // A box can be answered only on a real screen.
  const QString platform = QGuiApplication::platformName();
  const bool canBox = !options.headless && platform != "offscreen" && platform != "minimal";

  const std::string startDir = tavlo::WorkDir();
  std::string workDir;
  try {
    workDir = options.dir ? tavlo::AbsolutePath(*options.dir, startDir)
                          : tavlo::DefaultWorkDir(
                                Canonical(QDir::currentPath()), Canonical(QDir::homePath()),
                                QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString());
    tavlo::MakeFolders(workDir);
    tavlo::SetWorkDir(workDir);
  } catch (const tavlo::EInOutError& e) {
    return Refuse(std::string("tavlo: cannot work in ") + workDir + ": " + e.what(), canBox);
  }
  // Taken before any file of the folder is read or written, held to the end.
  const tavlo::TInstanceLock lock(workDir);
  if (lock.Outcome() == tavlo::TInstanceLock::TOutcome::TakenByOther) return Refuse(lock.TakenMessage(), canBox);
  if (!lock.Held()) return Refuse("tavlo: " + lock.Reason(), canBox);

  if (options.settings) {
    tavlo::SetSettingsPath(tavlo::AbsolutePath(*options.settings, startDir));
  } else {
    tavlo::SetSettingsPath(tavlo::DefaultSettingsPath(
        tavlo::ExeDir(), QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString()));
  }
  // The folder must be there for the settings to be written back at close.
  try {
    tavlo::MakeFolders(QFileInfo(QString::fromStdString(tavlo::SettingsPath())).absolutePath().toStdString());
  } catch (const tavlo::EInOutError& e) {
    std::cerr << "tavlo: " << e.what() << "\n";
  }

  tavlo::CreateTavloForms();
  if (options.cycleMs > 0) {
    tavlo::Tavlof1->cbOperationSpeed->setChecked(true);
    tavlo::Tavlof1->Timer1->SetInterval(options.cycleMs);
  }
  tavlo::CloseOnTerminationSignals(tavlo::Tavlof1);
  if (options.headless) {
    // Nothing is shown, laid out or painted. The first activation is what
    // starts the polling, so it is given as if the window had come up.
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(tavlo::Tavlof1, &activate);
  } else {
    tavlo::Tavlo_readings_f1->show();
    tavlo::Tavlo_graph_f1->show();
    // Without a window manager nothing activates a window by itself, and the
    // first activation is what starts the polling.
    tavlo::Tavlof1->show();
    tavlo::Tavlof1->raise();
    tavlo::Tavlof1->activateWindow();
  }
  const int rc = app.exec();
  tavlo::DestroyTavloForms();
  return rc;
}
