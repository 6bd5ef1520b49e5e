// A service's configuration is its owner's: headless, the settings file is
// read and never written, and without one nothing is polled.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>
#include <csignal>
#include <filesystem>

#include "platform/FileSystem.h"
#include "support/TempDir.h"

using tavlo::ReadFileBytes;
using tavlo::WriteFileAtomically;
using tavlo::test::TempDir;

// Runs the real program as a child process, stops it with SIGTERM and compares the file with the
// bytes written beforehand.
TEST(HeadlessSettings, AHandWrittenFileIsByteIdenticalAfterAStop) {
  TempDir dir;
  const std::string ini = dir.file("lab.ini");
  // Just two keys: a save of the full settings on the way out, as a windowed close does, would
  // change these bytes.
  const std::string written = "[MainElements]\nIPAddr=127.0.0.1:9\nPage=index.htm\n";
  WriteFileAtomically(ini, written);
  QProcess p;
  p.start(TAVLO_EXE_PATH, {"--headless", "--cycle-ms", "50", "--dir", QString::fromStdString(dir.path()),
                           "--settings", QString::fromStdString(ini)});
  ASSERT_TRUE(p.waitForStarted(30000));
  // Waits at most 300 x 20 ms = 6 s for the error log, the sign that the run is at work.
  for (int i = 0; i < 300 && !std::filesystem::exists(dir.file("ErrLgTavlo.txt")); ++i) QTest::qWait(20);
  QTest::qWait(300);
  // A child that has already ended has processId() 0, and kill(0, ...) would signal the test's own
  // process group.
  ASSERT_EQ(p.state(), QProcess::Running) << p.readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
  ASSERT_TRUE(p.waitForFinished(10000));
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_EQ(ReadFileBytes(ini), written);
}

TEST(HeadlessSettings, NoSettingsFileSaysWhereItLookedAndPollsNothing) {
  TempDir dir;
  // The folder is absent too, so the last check can tell whether the program made it.
  const std::string ini = dir.file("missing/Tavloini.txt");
  QProcess p;
  p.start(TAVLO_EXE_PATH, {"--headless", "--dir", QString::fromStdString(dir.file("work")), "--settings",
                           QString::fromStdString(ini)});
  ASSERT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 1);
  const std::string err = p.readAllStandardError().toStdString();
  EXPECT_NE(err.find("tavlo: no settings file at " + ini), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("work/DtLgTavlo.txt")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}
