// The Run= command: started with no shell, the alert in its environment,
// never more than four at once, a bounded queue, ended when it runs too
// long, and its failures said with their status and first line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTimeZone>
#include <cstdio>
#include <unistd.h>
#include <algorithm>
#include <set>

#include "alert/AlertRunner.h"
#include "platform/FileSystem.h"
#include "platform/Memo.h"
#include "platform/TestSeams.h"
#include "support/EventWait.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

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

}  // namespace
