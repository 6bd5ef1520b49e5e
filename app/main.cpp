// Tavlo: harvests readings from a web page into a data log and a strip chart.
#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QMessageBox>
#include <QStandardPaths>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>

#include "app/CommandLine.h"
#include "app/DeviceCheck.h"
#include "app/tavlou1.h"
#include "app/tavlo_graph_u1.h"
#include "app/tavlo_readings_u1.h"
#include "platform/Errors.h"
#include "platform/InstanceLock.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "platform/ProcessLimits.h"
#include "platform/RunMode.h"
#include "platform/ServiceManager.h"
#include "platform/Signals.h"
#include "text/Visible.h"

namespace {
std::string Canonical(const QString& path) {
  const QString c = QFileInfo(path).canonicalFilePath();
  return (c.isEmpty() ? path : c).toStdString();
}

// Headless, stderr is a service's journal, and Qt's own notes at start (no
// runtime folder for a user without a session, the offscreen platform's
// remarks) mean nothing to whoever reads it. What Qt itself counts as
// trouble still goes there, in the program's own form.
void HeadlessQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  const QLatin1StringView category(context.category ? context.category : "");
  if (type == QtWarningMsg &&
      (message.startsWith(QLatin1StringView("QStandardPaths:")) || category.startsWith(QLatin1StringView("qt.qpa"))))
    return;
  const char* word = type == QtWarningMsg ? "notice" : "error";
  const std::string line =
      std::string("tavlo: ") + word + ": Qt: " + tavlo::VisibleText(message.toLocal8Bit().toStdString()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (type == QtFatalMsg) std::abort();
}

// The service manager hears of every cycle's end (how the run stands, in one
// line) and of the stop.
void TellServiceManager(tavlo::TServiceManager& manager) {
  if (!manager.Listening()) return;
  tavlo::TTimer& timer = *tavlo::Tavlof1->Timer1;
  timer.OnTickEnd = [&manager, tickEnd = std::move(timer.OnTickEnd)] {
    if (tickEnd) tickEnd();
    const tavlo::TTavloF1& f = *tavlo::Tavlof1;
    std::string status = f.rdPublishedReading
                             ? "Last reading " + f.dtPublishedReading.toString("yyyy-MM-dd HH:mm:ss").toStdString()
                             : std::string("No reading yet");
    status += "; " + std::to_string(f.stats.fetchFailures) + " of " + std::to_string(f.stats.fetches) +
              " fetches failed";
    if (f.errLog.FetchFailureIsLast()) status += ", the last one too";
    if (f.deviceHub)
      status += "; " + std::to_string(f.deviceHub->Answering() + (f.stats.deviceUp ? 1 : 0)) + " of " +
                std::to_string(f.deviceHub->Count() + 1) + " devices answering";
    manager.CycleDone(status);
  };
  // A stop signal's close (never refused) is heard as it begins; a Quit or a
  // close box when the loop ends.
  struct TStopWatch : QObject {
    explicit TStopWatch(tavlo::TServiceManager& m) : QObject(qApp), manager(m) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::Close && tavlo::StopSignalled()) manager.Stopping();
      return QObject::eventFilter(watched, event);
    }
    tavlo::TServiceManager& manager;
  };
  tavlo::Tavlof1->installEventFilter(new TStopWatch(manager));
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [&manager] { manager.Stopping(); });
}
}  // namespace

int main(int argc, char** argv) {
  tavlo::TCommandLine options;
  if (const std::string error = tavlo::ParseCommandLine({argv + 1, argv + argc}, options); !error.empty()) {
    std::cerr << "tavlo: " << error << " (see --help)\n";
    return 2;
  }
  // Text that did not reach its reader (a full disk, a closed pipe) is a
  // failure, not a success.
  if (options.help) {
    std::cout << tavlo::Usage() << std::flush;
    return std::cout ? 0 : 1;
  }
  if (options.version) {
    std::cout << "tavlo " << TAVLO_VERSION << "\n" << std::flush;
    return std::cout ? 0 : 1;
  }
  if (options.check || options.once) {
    // No window, no box, no lock: these only read the settings (and the
    // device), so they may run beside a Tavlo logging in the same folder.
    tavlo::SetHeadless(true);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Their output is the answer: Qt's notes about the session are no part of it.
    qInstallMessageHandler(HeadlessQtMessages);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    const std::string startDir = tavlo::WorkDir();
    const std::string settings =
        options.settings ? tavlo::AbsolutePath(*options.settings, startDir)
                         : tavlo::DefaultSettingsPath(
                               tavlo::ExeDir(),
                               QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString());
    if (options.check) return tavlo::RunSettingsCheck(settings);
    tavlo::SetMessageBoxesShown(false);
    return tavlo::RunOnce(settings, options.device, options.timeoutSeconds);
  }
  tavlo::SetHeadless(options.headless);
  // What clients of the published endpoints hold must never leave the
  // cycle's own files without a descriptor.
  tavlo::RaiseOpenFileLimit();
  // A stop asked for while the program is still starting is held until the
  // window that closes the run the normal way is there to take it.
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  // Whether there is a screen to show windows on is Qt's question; asked
  // here only so that the answer is one plain line instead of Qt's abort.
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (options.headless) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  } else if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
             platform.isEmpty()) {
    std::cerr << "tavlo: no display: set DISPLAY or start with --headless\n";
    return 1;
  }
  // A box can be answered only on a real screen.
  const bool canBox = !options.headless && !platform.startsWith("offscreen") && !platform.startsWith("minimal");
  if (options.headless) qInstallMessageHandler(HeadlessQtMessages);
  int qtArgc = 1;
  std::unique_ptr<QApplication> app;
  // A start that cannot go on says why in one line, and in a box as well when
  // someone may be looking at the screen.
  auto refuse = [&](const std::string& line) {
    std::cerr << line << "\n";
    if (canBox) {
      app = std::make_unique<QApplication>(qtArgc, argv);
      QMessageBox::critical(nullptr, "Tavlo", QString::fromStdString(line));
    }
    return 1;
  };

  // The folder is settled and locked before Qt starts, so that a start that
  // must not go on has touched nothing and says nothing but its one line.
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
    return refuse(std::string("tavlo: cannot work in ") + workDir + ": " + e.what());
  }
  // Held to the end of the run.
  const tavlo::TInstanceLock lock(workDir);
  if (lock.Outcome() == tavlo::TInstanceLock::TOutcome::TakenByOther) return refuse(lock.TakenMessage());
  if (!lock.Held()) return refuse("tavlo: " + lock.Reason());

  // Headless, nothing needs GLib's main loop (no theme, no input method, no
  // screen), and Qt's own event loop costs a poll less than running on
  // GLib's. Only this program's start is affected: the setting is taken back.
  const bool noGlibSet = qEnvironmentVariableIsSet("QT_NO_GLIB");
  if (options.headless && !noGlibSet) qputenv("QT_NO_GLIB", "1");
  // On an X server, a window flushed through shared memory waits for the
  // server at its next paint of the same pixels, a round trip per window and
  // poll; a poll repaints a few small strips of three windows, which cost
  // less sent over the socket. Only X11 reads the setting, and only when the
  // user has not set it either way; it is taken back once Qt has read it.
  const bool shmSet = qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM");
  const bool onX = !options.headless && (platform.isEmpty() || platform.startsWith("xcb"));
  if (onX && !shmSet) qputenv("QT_XCB_NO_MITSHM", "1");
  // Qt gets no options to act on: they are all ours.
  app = std::make_unique<QApplication>(qtArgc, argv);
  if (options.headless && !noGlibSet) qunsetenv("QT_NO_GLIB");
  if (onX && !shmSet) qunsetenv("QT_XCB_NO_MITSHM");
  app->setQuitOnLastWindowClosed(false);

  if (options.settings) {
    tavlo::SetSettingsPath(tavlo::AbsolutePath(*options.settings, startDir));
  } else {
    tavlo::SetSettingsPath(tavlo::DefaultSettingsPath(
        tavlo::ExeDir(), QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString()));
  }
  // A service polls what its owner wrote, never the demo address of a
  // settings file that is not there: it says where it looked instead.
  if (options.headless && !QFileInfo::exists(QString::fromStdString(tavlo::SettingsPath())))
    return refuse("tavlo: no settings file at " + tavlo::SettingsPath() +
                  ": a headless Tavlo reads its device from there (see tavlo --check)");
  // The folder must be there for the settings to be written back at close.
  try {
    tavlo::MakeFolders(QFileInfo(QString::fromStdString(tavlo::SettingsPath())).absolutePath().toStdString());
  } catch (const tavlo::EInOutError& e) {
    std::cerr << "tavlo: " << e.what() << "\n";
  }

  // Headless, nobody could answer a box: the message road writes each line
  // to stderr (the service's journal) instead, as well as to the log.
  tavlo::SetMessageBoxesShown(!options.headless);
  tavlo::CreateTavloForms();
  if (options.cycleMs > 0) {
    tavlo::Tavlof1->cbOperationSpeed->setChecked(true);
    tavlo::Tavlof1->Timer1->SetInterval(options.cycleMs);
  }
  tavlo::CloseOnTerminationSignals(tavlo::Tavlof1);
  tavlo::TServiceManager serviceManager;
  TellServiceManager(serviceManager);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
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
  const int rc = app->exec();
  serviceManager.Stopping();
  tavlo::DestroyTavloForms();
  return rc;
}
