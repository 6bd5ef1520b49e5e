// The Run= command: started with no shell, the alert in its environment,
// never more than four at once, a bounded queue, ended when it runs too
// long, whatever it leaves running ended with it, its output bounded, and
// its failures said with their status and first line.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QFile>
#include <QTimeZone>
#include <cstdio>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <set>

#include "alert/AlertRunner.h"
#include "platform/FileSystem.h"
#include "platform/Memo.h"
#include "platform/TestSeams.h"
#include "support/EventWait.h"
#include "support/TempDir.h"
#include "ProcessGroups.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class AlertRunner : public ::testing::Test {
protected:
  void TearDown() override { SetAlertRunLimitMsForTests(0, 0); }

  // A shell script of the test's own, made executable.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir.file(name);
    WriteFileAtomically(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<std::string> Lines(const std::string& name) { return TMemo::SplitLines(ReadFileBytes(dir.file(name))); }
  TAlertRunner::TSay Collect() {
    return [this](const std::string& text) { said.push_back(text); };
  }
  static TAlertEvent Event(const std::string& text, bool raised = true) {
    TAlertEvent e;
    e.raised = raised;
    e.kind = TAlertKind::Above;
    e.channel = 2;
    e.name = "K\xFChlschrank";  // Latin-1, as the program holds it
    e.value = "4.6";
    e.unit = "\xB0""C";
    e.limit = "4.0";
    e.readings = 3;
    e.since = QDateTime(QDate(2026, 12, 14), QTime(14, 2), QTimeZone(3600));
    e.url = "http://user:pw@127.0.0.1:8080/index.htm";
    e.text = text;
    return e;
  }
  bool Idle(const TAlertRunner& r, int limitMs = 20000) {
    return WaitFor([&r] { return r.Running() == 0 && r.Waiting() == 0; }, limitMs);
  }

  TempDir dir;
  std::vector<std::string> said;
};

TEST_F(AlertRunner, CommandGetsTheAlertInItsEnvironmentAndNoShell) {
  const std::string script = Script("record.sh",
                                    "{ echo \"args: $*\"; env | grep '^TAVLO_' | sort; } >> \"$1\"\n");
  // Words that a shell would expand or split on are plain words here.
  TAlertRunner runner(script + " " + dir.file("out.txt") + " '$HOME' \"a;b `id`\"", Collect());
  runner.Run(Event("Alert: Kühl"));
  ASSERT_TRUE(Idle(runner));
  const std::vector<std::string> lines = Lines("out.txt");
  const std::vector<std::string> expected{
      "args: " + dir.file("out.txt") + " '$HOME' a;b `id`",
      "TAVLO_ALERT=raised",
      "TAVLO_CHANNEL=2",
      "TAVLO_DEVICE=main",
      "TAVLO_KIND=above",
      "TAVLO_LIMIT=4.0",
      "TAVLO_NAME=K\xC3\xBChlschrank",
      "TAVLO_SINCE=2026-12-14T14:02:00+01:00",
      "TAVLO_TEXT=Alert: K\xC3\x83\xC2\xBChl",  // the Latin-1 text's bytes, each made UTF-8
      "TAVLO_UNIT=\xC2\xB0""C",
      "TAVLO_URL=http://127.0.0.1:8080/index.htm",
      "TAVLO_VALUE=4.6",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(said.empty());
}

TEST_F(AlertRunner, FailuresAreSaidWithStatusAndFirstLine) {
  struct TCase {
    std::string command;
    std::string says;
    std::string notSaid;
  };
  const TCase cases[] = {
      {Script("fail.sh", "echo 'mail server down' >&2\necho 'second line'\nexit 3\n"),
       "failed with exit status 3 (for \"Alert: x\"): mail server down", "second line"},
      {Script("killed.sh", "echo dying\nkill -9 $$\n"), "was ended by a signal (for \"Alert: x\"): dying", ""},
      {dir.file("no-such-command"), "could not be started", ""},
      {Script("fine.sh", "echo all well\nexit 0\n"), "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.command);
    said.clear();
    TAlertRunner runner(c.command, Collect());
    runner.Run(Event("Alert: x"));
    ASSERT_TRUE(Idle(runner));
    if (c.says.empty()) {
      EXPECT_TRUE(said.empty()) << said.front();
      continue;
    }
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("The alert command \"" + c.command + "\""), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(c.says), std::string::npos) << said[0];
    if (!c.notSaid.empty()) {
      EXPECT_EQ(said[0].find(c.notSaid), std::string::npos) << said[0];
    }
  }
}

// A command that would run for two minutes is ended at the limit (here a
// fraction of a second), its whole group with it, even when it ignores
// SIGTERM; the caller is never held back.
TEST_F(AlertRunner, LongCommandIsEndedAtTheLimit) {
  SetAlertRunLimitMsForTests(400, 300);
  for (const std::string body : {"sleep 120\n", "trap '' TERM\nsleep 120 &\necho $! > \"$1\"\nwait\nsleep 120\n"}) {
    SCOPED_TRACE(body);
    said.clear();
    const std::string script = Script("slow.sh", body);
    TAlertRunner runner(script + " " + dir.file("child.pid"), Collect());
    QElapsedTimer t;
    t.start();
    runner.Run(Event("Alert: slow"));
    EXPECT_LT(t.elapsed(), 100);
    EXPECT_EQ(runner.Running(), 1);
    ASSERT_TRUE(Idle(runner, 10000));
    EXPECT_GE(t.elapsed(), 400);
    EXPECT_LT(t.elapsed(), 5000);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("ran longer than 400 ms and was ended (for \"Alert: slow\")"), std::string::npos)
        << said[0];
    // What the command started went with it.
    const std::string pid =
        QFile::exists(QString::fromStdString(dir.file("child.pid"))) ? ReadFileBytes(dir.file("child.pid")) : "";
    if (!pid.empty()) {
      EXPECT_TRUE(WaitFor([&pid] { return ::access(("/proc/" + pid.substr(0, pid.find('\n'))).c_str(), F_OK) != 0; },
                          3000));
    }
    std::remove(dir.file("child.pid").c_str());
  }
}

// 100 alerts at once: four run, 64 wait, and each one beyond drops the oldest
// waiting, which is said.
TEST_F(AlertRunner, BurstRunsFourAtOnceAndKeepsAtMost64Waiting) {
  const std::string script =
      Script("busy.sh", "echo \"+ $TAVLO_TEXT\" >> \"$1\"\nsleep 0.15\necho \"- $TAVLO_TEXT\" >> \"$1\"\n");
  TAlertRunner runner(script + " " + dir.file("busy.txt"), Collect());
  size_t mostWaiting = 0;
  for (int i = 1; i <= 100; ++i) {
    runner.Run(Event("Alert " + std::to_string(i)));
    mostWaiting = std::max(mostWaiting, runner.Waiting());
    EXPECT_LE(runner.Running(), KAlertRunMax);
  }
  EXPECT_EQ(mostWaiting, KAlertWaitMax);
  ASSERT_TRUE(Idle(runner, 60000));
  EXPECT_EQ(runner.MostRunning(), KAlertRunMax);

  // Seen from outside: never more than four between a start and its end.
  int now = 0, most = 0;
  std::set<int> ran;
  for (const std::string& line : Lines("busy.txt")) {
    now += line[0] == '+' ? 1 : -1;
    most = std::max(most, now);
    if (line[0] == '+') ran.insert(std::stoi(line.substr(line.find(' ', 2) + 1)));
  }
  EXPECT_EQ(most, KAlertRunMax);
  EXPECT_EQ(now, 0);
  std::set<int> expected{1, 2, 3, 4};
  for (int i = 37; i <= 100; ++i) expected.insert(i);
  EXPECT_EQ(ran, expected);
  ASSERT_EQ(said.size(), 32u);
  EXPECT_EQ(said.front(), "An alert command was dropped, 64 were waiting already: the one for \"Alert 5\"");
  EXPECT_NE(said.back().find("\"Alert 36\""), std::string::npos);
}

// A command that starts something in the background and exits: what it left
// runs on until the command's time is up (here 600 ms), and then its whole
// group is ended; the runner keeps its slot free meanwhile.
TEST_F(AlertRunner, WhatACommandLeavesRunningIsEndedWhenItsTimeIsUp) {
  SetAlertRunLimitMsForTests(600, 300);
  const std::string script = Script("leave.sh", "echo $$ > \"$1\"\nsleep 300 &\nsleep 300 &\nexit 0\n");
  TAlertRunner runner(script + " " + dir.file("group"), Collect());
  QElapsedTimer t;
  t.start();
  runner.Run(Event("Alert: leave"));
  ASSERT_TRUE(WaitFor([&runner] { return runner.Running() == 0; }, 5000));
  const int group = std::atoi(ReadFileBytes(dir.file("group")).c_str());
  ASSERT_GT(group, 1);
  EXPECT_EQ(runner.Groups(), 1u);
  if (t.elapsed() < 400) {
    EXPECT_EQ(GroupMembers(group).size(), 2u) << "the background work may run until the limit";
  }
  ASSERT_TRUE(WaitFor([&runner] { return runner.Groups() == 0; }, 5000));
  EXPECT_GE(t.elapsed(), 600);
  EXPECT_TRUE(WaitFor([group] { return GroupMembers(group).empty(); }, 1000)) << GroupMembers(group).size();
  EXPECT_TRUE(said.empty()) << said.front();
}

// Tavlo's stop ends every group at once, running or left behind, even one
// that ignores SIGTERM, within a fraction of the second a stop may take.
TEST_F(AlertRunner, StopEndsEveryGroup) {
  const std::string leave = Script("leave.sh", "echo $$ >> \"$1\"\nsleep 300 &\nexit 0\n");
  const std::string stay = Script("stay.sh", "trap '' TERM\necho $$ >> \"$1\"\nsleep 300 &\nsleep 300\n");
  auto left = std::make_unique<TAlertRunner>(leave + " " + dir.file("groups"), Collect());
  auto running = std::make_unique<TAlertRunner>(stay + " " + dir.file("groups"), Collect());
  left->Run(Event("Alert: a"));
  running->Run(Event("Alert: b"));
  ASSERT_TRUE(WaitFor([&] { return left->Running() == 0 && Lines("groups").size() == 2; }, 5000));
  std::vector<int> groups;
  for (const std::string& line : Lines("groups")) groups.push_back(std::atoi(line.c_str()));
  const auto members = [&groups] { return GroupMembers(groups[0]).size() + GroupMembers(groups[1]).size(); };
  EXPECT_TRUE(WaitFor([&] { return members() == 4; }, 2000)) << members();
  QElapsedTimer t;
  t.start();
  left.reset();
  running.reset();
  EXPECT_LT(t.elapsed(), 700);
  EXPECT_TRUE(WaitFor([&] { return members() == 0; }, 500)) << members();
}

// Output is read up to 4 KiB and no further: a command that writes without
// end costs next to nothing and ends as at the head of a pipe, said once; the
// first line of a failing command's output is still said.
TEST_F(AlertRunner, OutputIsBoundedAndCostsLittle) {
  {
    TAlertRunner runner("/usr/bin/yes", Collect());
    const double before = CpuSeconds();
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < 10; ++i) {
      runner.Run(Event("Alert: " + std::to_string(i)));
      ASSERT_TRUE(Idle(runner, 5000));
    }
    // Any time left of two seconds passes with the runner idle, the event
    // loop asleep.
    QEventLoop idle;
    QTimer::singleShot(static_cast<int>(std::max<qint64>(0, 2000 - t.elapsed())), &idle, &QEventLoop::quit);
    idle.exec();
    const double used = CpuSeconds() - before;
    // 1 % of the time, and what starting each of the ten commands costs a
    // loaded two-core machine; reading all that yes writes would cost
    // nearly all of it.
    EXPECT_LT(used, 0.01 * static_cast<double>(t.elapsed()) / 1000.0 + 10 * 0.01) << used << " s of CPU";
    ASSERT_EQ(said.size(), 1u) << said.back();
    EXPECT_NE(said[0].find("wrote more than 4096 bytes"), std::string::npos) << said[0];
  }
  said.clear();
  const std::string script =
      Script("chatty.sh", "echo 'first line'\nhead -c 100000 /dev/zero | tr '\\0' x\nexit 3\n");
  TAlertRunner runner(script, Collect());
  runner.Run(Event("Alert: chatty"));
  ASSERT_TRUE(Idle(runner));
  ASSERT_FALSE(said.empty());
  EXPECT_NE(said[0].find("failed with exit status 3 (for \"Alert: chatty\"): first line"), std::string::npos) << said[0];
}

// What belongs to Tavlo's service manager and toolkit stays Tavlo's; the
// page's address is a whole URL even when the host was set without a scheme.
TEST_F(AlertRunner, EnvironmentLeavesTavlosOwnOutAndGivesAWholeUrl) {
  ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  ::setenv("WATCHDOG_USEC", "30000000", 1);
  ::setenv("WATCHDOG_PID", "1", 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("TAVLO_TEST_KEEP", "kept?", 1);
  const std::string script = Script("env.sh", "env > \"$1\"\n");
  TAlertRunner runner(script + " " + dir.file("env.txt"), Collect());
  TAlertEvent e = Event("Alert: env");
  e.url = "me:pw@127.0.0.1:8080/index.htm";
  runner.Run(e);
  ASSERT_TRUE(Idle(runner));
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  ::unsetenv("TAVLO_TEST_KEEP");
  std::set<std::string> names;
  std::string url;
  for (const std::string& line : Lines("env.txt")) {
    names.insert(line.substr(0, line.find('=')));
    if (line.starts_with("TAVLO_URL=")) url = line.substr(10);
  }
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "QT_QPA_PLATFORM", "TAVLO_TEST_KEEP"})
    EXPECT_EQ(names.count(name), 0u) << name;
  EXPECT_EQ(names.count("PATH"), 1u);
  EXPECT_EQ(url, "http://127.0.0.1:8080/index.htm");
  EXPECT_EQ(WholeUrl("https://h/p"), "https://h/p");
}

// A program named without a path is found on the PATH, once; one that is
// not there, or cannot be run, is said at each alert with the reason.
TEST_F(AlertRunner, ProgramIsFoundOnThePathOrItsTroubleSaid) {
  std::string why;
  const std::string sh = AlertProgramPath("sh -c true", why);
  EXPECT_TRUE(why.empty()) << why;
  EXPECT_TRUE(sh.starts_with("/") && sh.ends_with("/sh") && ::access(sh.c_str(), X_OK) == 0) << sh;
  EXPECT_TRUE(AlertProgramPath("no-such-program-here", why).empty());
  EXPECT_NE(why.find("not found on the PATH"), std::string::npos) << why;
  const std::string plain = dir.file("plain.sh");
  WriteFileAtomically(plain, "#!/bin/sh\n");
  ::chmod(plain.c_str(), 0644);
  EXPECT_EQ(AlertProgramPath(plain, why), plain);
  EXPECT_NE(why.find("not executable"), std::string::npos) << why;
  EXPECT_EQ(AlertProgramPath(dir.path(), why), dir.path());
  EXPECT_EQ(why, "not a file");
  TAlertRunner runner("no-such-program-here --x", Collect());
  runner.Run(Event("Alert: missing"));
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("could not be started: not found on the PATH"), std::string::npos) << said[0];
}

}  // namespace
