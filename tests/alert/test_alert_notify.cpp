// Desktop notifications over D-Bus. The session bus a process sees is fixed
// at its first use, so each case runs this test program again in a child:
// under dbus-run-session with a notification listener of its own, and with
// DBUS_SESSION_BUS_ADDRESS pointing nowhere.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QProcess>
#include <QStandardPaths>
#include <QVariantMap>

#include "AlertFixture.h"
#include "alert/AlertNotifier.h"
#include "support/EventWait.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

// Runs two bus-dependent cases in child processes and judges them from the parent by exit code and
// output. The AlertNotify tests start this same binary through RunChild with a gtest filter, and
// the variable named here, set by ChildEnvironment, tells the child's fixture which mode it is in.
// In an ordinary run the variable does not match, so the UnderSessionBus and WithoutSessionBus
// cases skip themselves. In the child they run against whatever bus the parent arranged.
constexpr const char* KChildVariable = "TAVLO_ALERT_NOTIFY_CHILD";

// Takes the Notifications service's name on the session bus and keeps what
// it is asked to show.
class TNotificationListener : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
  struct TShown {
    QString app, summary, body;
  };
  std::vector<TShown> shown;

public slots:
  // The parameter types make up the D-Bus signature callers use, so even the unused ones must stay
  // in place and in order for the call to reach this slot.
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap& hints, int timeout) {
    (void)replaces, (void)icon, (void)actions, (void)hints, (void)timeout;
    shown.push_back({app, summary, body});
    // Counted after the push, so the first notification gets id 1 and none gets 0.
    return static_cast<uint>(shown.size());
  }
};

struct TChildRun {
  int exitCode = -1;
  std::string out, err;
};

// This test program again, running only `test`, behind the wrapper command
// (none, or dbus-run-session), with the environment given.
TChildRun RunChild(const QStringList& wrapper, const std::string& test, const QProcessEnvironment& env) {
  QStringList command = wrapper;
  // With the wrapper {dbus-run-session, --} the program becomes an argument of it; with an empty
  // wrapper the program is itself the first word and so the one started.
  command << QCoreApplication::applicationFilePath() << QString::fromStdString("--gtest_filter=" + test);
  QProcess child;
  child.setProcessEnvironment(env);
  child.start(command.first(), command.mid(1));
  child.waitForFinished(60000);
  // A child that crashed reports -1, so a check for exit code 0 cannot pass on it.
  return {child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1, child.readAllStandardOutput().toStdString(),
          child.readAllStandardError().toStdString()};
}

QProcessEnvironment ChildEnvironment(const char* mode) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(KChildVariable, mode);
  env.insert("QT_QPA_PLATFORM", "offscreen");
  return env;
}

class AlertNotifyChild : public AlertFixture {
protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, leaving running false and the base fixture untouched.
    if (qEnvironmentVariable(KChildVariable) != mode) GTEST_SKIP() << "runs in a child of AlertNotify";
    // Set before the base SetUp, so TearDown still cleans up when that SetUp fails halfway.
    running = true;
    AlertFixture::SetUp();
  }
  void TearDown() override {
    // gtest calls TearDown after a skipped SetUp too; the flag keeps the base from tearing down
    // what it never set up.
    if (running) AlertFixture::TearDown();
  }
  QString mode;
  bool running = false;
};

class UnderSessionBus : public AlertNotifyChild {
protected:
  // Set in the constructor because gtest builds the fixture before SetUp compares the mode.
  UnderSessionBus() { mode = "bus"; }
};
class WithoutSessionBus : public AlertNotifyChild {
protected:
  WithoutSessionBus() { mode = "none"; }
};

TEST_F(UnderSessionBus, NotificationArrivesWithTheAlertText) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  ASSERT_TRUE(bus.isConnected());
  TNotificationListener listener;
  ASSERT_TRUE(bus.registerObject(KNotificationsPath, &listener, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(bus.registerService(KNotificationsService));
  StartWithAlerts("[Alerts]\nAbove 1=4.0\n");
  // 450 is read as 4.50, above 4.0, and raises at once as no Hits is given; 300 is 3.00 and clears
  // it.
  TickAt(450);
  TickAt(300);
  ASSERT_TRUE(WaitFor([&listener] { return listener.shown.size() >= 2; }, 10000));
  const auto raised = LogWith("Alert: Channel 1");
  ASSERT_EQ(raised.size(), 1u);
  // By now the clock stands one 6 s tick past the raise, hence the -6. The literal is split after
  // \xB0 because C would otherwise be taken as another hex digit.
  const std::string text = "Alert: Channel 1 4.50 \xB0""C above 4.0 (1 reading) since " +
                           clock.addSecs(-6).toString("HH:mm").toStdString();
  EXPECT_NE(raised[0].find(text), std::string::npos);
  ASSERT_EQ(listener.shown.size(), 2u);
  EXPECT_EQ(listener.shown[0].app, "Tavlo");
  EXPECT_EQ(listener.shown[0].body, QString::fromLatin1(text.c_str()));
  EXPECT_EQ(listener.shown[1].body, "Cleared: Channel 1 3.00 \u00B0C, back below 4.0 after 6 s");
  EXPECT_EQ(F().stats.errors, 0);
}

TEST_F(WithoutSessionBus, NothingIsSaidButTheLogLine) {
  StartWithAlerts("[Alerts]\nAbove 1=4.0\n");
  const size_t before = LogPane().size();
  TickAt(450);
  // Exactly one more line, the alert's own; a complaint about the missing bus would make it two.
  EXPECT_EQ(LogPane().size(), before + 1) << ::testing::PrintToString(LogPane());
  EXPECT_EQ(LogWith("Alert: Channel 1").size(), 1u);
  EXPECT_EQ(F().stats.errors, 0);
  TAlertEvent e;
  e.text = "Alert: once more";
  EXPECT_FALSE(F().alertNotifier->Notify(e));
}

TEST(AlertNotify, UnderDbusRunSessionTheListenerGetsTheNotification) {
  const QString runSession = QStandardPaths::findExecutable("dbus-run-session");
  ASSERT_FALSE(runSession.isEmpty()) << "dbus-run-session is missing (tools/setup.sh installs dbus)";
  // The -- ends dbus-run-session's own options, so --gtest_filter reaches the test program.
  const TChildRun run = RunChild({runSession, "--"}, "UnderSessionBus.*", ChildEnvironment("bus"));
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // Exit code 0 alone proves little: gtest also returns it when the filter matches no test or the
  // test is skipped.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("SKIPPED"), std::string::npos) << run.out;
}

TEST(AlertNotify, WithoutASessionBusNothingIsSaid) {
  QProcessEnvironment env = ChildEnvironment("none");
  env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavlo-test-bus");
  const TChildRun run = RunChild({}, "WithoutSessionBus.*", env);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("SKIPPED"), std::string::npos) << run.out;
  // Looks at stderr as well, where a library's own warning would appear without passing through
  // the log pane.
  for (const char* word : {"DBus", "D-Bus", "dbus"}) EXPECT_EQ(run.err.find(word), std::string::npos) << run.err;
}

}  // namespace

#include "test_alert_notify.moc"
