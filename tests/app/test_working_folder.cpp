// The built program in a working folder others may write to (a service run
// as root in a shared folder): nothing it writes there reaches a file
// outside, and nothing it writes becomes a setuid, setgid or executable
// file; and a start under nohup outlives the terminal's hangup.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "datalog/ErrorLog.h"
#include "platform/FileSystem.h"
#include "platform/InstanceLock.h"
#include "support/FolderSnapshot.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

using tavlo::ReadFileBytes;
using tavlo::WriteFileAtomically;
using tavlo::test::TempDir;
using tavlo::test::TLoopbackReply;
using tavlo::test::TLoopbackServer;

namespace {
constexpr uid_t KNobody = 65534;
constexpr mode_t KSpecialBits = S_ISUID | S_ISGID | S_IXUSR | S_IXGRP | S_IXOTH;
const char* const KPage =
    "<html>\r\n<head>\r\n<title>Device</title>\r\n</head>\r\n<!--NeXtLiNe4QRXdf001 -->\r\n"
    "ABCD0123-22157,021.47,065.20\r\n</html>\r\n";

using TEntry = tavlo::test::TFolderEntry;

std::map<std::string, TEntry> Snapshot(const std::string& dir) { return tavlo::test::FolderSnapshot(dir); }

enum class TPlanted { LinkOut, SecondName, Dangling, ForeignSetuid };

// One run of the program in a folder of mode 1777 where `name` was planted
// beforehand, polling its own device (a good page, then a missing one, in
// turn, so that the error log is written too).
struct TRun {
  TRun(std::string name, TPlanted planted, std::string said)
      : name(std::move(name)), planted(planted), said(std::move(said)),
        server([n = std::make_shared<std::atomic<int>>(0)](const std::string&) {
          return TLoopbackReply(TLoopbackServer::response((*n)++ % 2 == 0 ? 200 : 404, KPage));
        }) {}
  std::string name;
  TPlanted planted;
  std::string said;  // in what the program writes to stderr
  TLoopbackServer server;
  TempDir work, outside;
  QProcess process;
  std::map<std::string, TEntry> outsideBefore;
  std::string Label() const {
    static const char* kinds[] = {"a link to a setuid program outside", "a second name of a setuid program outside",
                                  "a link to a free name outside", "another user's file of mode 6777"};
    return name + " as " + kinds[static_cast<int>(planted)];
  }
};

// The lock refuses such a folder at the start; the error log is not
// written while a link or a second name stands there, and the run goes on;
// the page copy and the error log's older half replace what stands there.
bool Refuses(const TRun& run) { return run.name == tavlo::KLockFileName && run.planted != TPlanted::ForeignSetuid; }
}  // namespace

TEST(WorkingFolder, NothingWrittenThereReachesAFileOutsideOrBecomesSetuid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the services this guards";
  const mode_t mask = ::umask(0);
  ::umask(mask);
  std::vector<std::unique_ptr<TRun>> runs;
  for (const char* name : {tavlo::KErrLogFileName, tavlo::KErrLogOldFileName, tavlo::KLockFileName, "TmpFrmWeb.txt",
                           "TmpFrmWeb.txt.old"}) {
    // A refused lock is the start's one line; a refused error log is said
    // in the log pane (its own test shows that).
    const bool lock = std::string(name) == tavlo::KLockFileName;
    runs.push_back(std::make_unique<TRun>(name, TPlanted::LinkOut, lock ? "is a symbolic link" : ""));
    runs.push_back(std::make_unique<TRun>(name, TPlanted::SecondName, lock ? "is a second name (a hard link)" : ""));
    runs.push_back(std::make_unique<TRun>(name, TPlanted::Dangling, lock ? "is a symbolic link" : ""));
    runs.push_back(std::make_unique<TRun>(name, TPlanted::ForeignSetuid, ""));
  }

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  for (auto& run : runs) {
    SCOPED_TRACE(run->Label());
    const std::string prog = run->outside.file("prog");
    WriteFileAtomically(prog, "#!/bin/sh\necho root\n");
    ASSERT_EQ(::chmod(prog.c_str(), 04755), 0);
    ASSERT_EQ(::chmod(run->work.path().c_str(), 01777), 0);
    const std::string at = run->work.file(run->name);
    switch (run->planted) {
      case TPlanted::LinkOut: ASSERT_EQ(::symlink(prog.c_str(), at.c_str()), 0); break;
      case TPlanted::SecondName: ASSERT_EQ(::link(prog.c_str(), at.c_str()), 0); break;
      case TPlanted::Dangling: ASSERT_EQ(::symlink(run->outside.file("free").c_str(), at.c_str()), 0); break;
      case TPlanted::ForeignSetuid:
        tavlo::test::AppendToFile(at, "planted\n");
        ASSERT_EQ(::chown(at.c_str(), KNobody, KNobody), 0);
        ASSERT_EQ(::chmod(at.c_str(), 06777), 0);
        break;
    }
    // The older half of the error log is written by turning a full log into
    // it: the log is full from the start.
    if (run->name == tavlo::KErrLogOldFileName)
      WriteFileAtomically(run->work.file(tavlo::KErrLogFileName), std::string(tavlo::KErrLogMaxBytes, 'x') + "\r\n");
    run->outsideBefore = Snapshot(run->outside.path());
    WriteFileAtomically(run->work.file("Tavloini.txt"), "[MainElements]\nIPAddr=" + run->server.url("") +
                                                            "\nPage=index.htm\nHowOftenCrudeControl=1\n");
    run->process.setProgram(TAVLO_EXE_PATH);
    run->process.setArguments({"--headless", "--cycle-ms", "100", "--dir", QString::fromStdString(run->work.path()),
                               "--settings", QString::fromStdString(run->work.file("Tavloini.txt"))});
    run->process.setProcessEnvironment(env);
    run->process.start();
    ASSERT_TRUE(run->process.waitForStarted(30000));
  }
  // Each goes on until it has fetched a good page twice and failed twice.
  QElapsedTimer overall;
  overall.start();
  auto done = [&](const TRun& r) {
    return r.process.state() == QProcess::NotRunning || r.server.requests().size() >= 4;
  };
  while (overall.elapsed() < 60000 && !std::all_of(runs.begin(), runs.end(), [&](auto& r) { return done(*r); }))
    QTest::qWait(50);
  for (auto& run : runs) {
    if (run->process.state() != QProcess::NotRunning) ::kill(static_cast<pid_t>(run->process.processId()), SIGTERM);
  }
  for (auto& run : runs) {
    SCOPED_TRACE(run->Label());
    if (run->process.state() != QProcess::NotRunning) {
      EXPECT_TRUE(run->process.waitForFinished(30000));
    }
    const std::string err = run->process.readAllStandardError().toStdString();
    EXPECT_EQ(run->process.exitStatus(), QProcess::NormalExit);
    if (Refuses(*run)) {
      EXPECT_EQ(run->process.exitCode(), 1) << err;
      EXPECT_EQ(run->server.requests().size(), 0u);
    } else {
      EXPECT_EQ(run->process.exitCode(), 0) << err;
      EXPECT_GE(run->server.requests().size(), 4u) << err;
      EXPECT_EQ(ReadFileBytes(run->work.file("TmpFrmWeb.txt")), KPage);
      struct stat st {};
      ASSERT_EQ(::lstat(run->work.file("TmpFrmWeb.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
      EXPECT_NE(ReadFileBytes(run->work.file("DtLgTavlo.txt")).find(",1,-2215,"), std::string::npos);
    }
    if (!run->said.empty()) {
      EXPECT_NE(err.find(run->said), std::string::npos) << err;
      EXPECT_NE(err.find(run->work.file(run->name)), std::string::npos) << err;
    }
    EXPECT_EQ(Snapshot(run->outside.path()), run->outsideBefore) << "a file outside changed";
    // A second name of the program outside that was refused is left as it
    // was: it is that program, unchanged (above), not a file written here.
    for (const auto& [name, entry] : Snapshot(run->work.path())) {
      struct stat st {};
      const bool refusedSecondName = ::lstat(run->work.file(name).c_str(), &st) == 0 && st.st_nlink > 1;
      if (S_ISREG(entry.mode) && !refusedSecondName) {
        EXPECT_EQ(entry.mode & KSpecialBits, 0u) << name << " mode " << std::oct << entry.mode;
      }
    }
    if (run->name == tavlo::KErrLogOldFileName) {
      // The full log went there, whatever stood at the name before.
      const auto old = Snapshot(run->work.path())[tavlo::KErrLogOldFileName];
      EXPECT_TRUE(S_ISREG(old.mode));
      EXPECT_EQ(old.bytes.size(), tavlo::KErrLogMaxBytes + 2);
    }
  }
}

// Started under nohup (SIGHUP ignored), the program outlives the hangup of
// the terminal it came from, and still ends the normal way on SIGTERM.
TEST(WorkingFolder, AHangupIgnoredAtTheStartStaysIgnored) {
  TempDir work;
  TLoopbackServer server(TLoopbackReply(TLoopbackServer::response(200, KPage)));
  WriteFileAtomically(work.file("Tavloini.txt"),
                      "[MainElements]\nIPAddr=" + server.url("") + "\nPage=index.htm\nHowOftenCrudeControl=1\n");
  QProcess p;
  p.setProgram(TAVLO_EXE_PATH);
  p.setArguments({"--headless", "--cycle-ms", "100", "--dir", QString::fromStdString(work.path()), "--settings",
                  QString::fromStdString(work.file("Tavloini.txt"))});
  p.setChildProcessModifier([] { ::signal(SIGHUP, SIG_IGN); });
  p.start();
  ASSERT_TRUE(p.waitForStarted(30000));
  QElapsedTimer t;
  t.start();
  while (server.requests().size() < 2 && t.elapsed() < 30000) QTest::qWait(20);
  ASSERT_GE(server.requests().size(), 2u) << p.readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(p.processId()), SIGHUP);
  const size_t atHangup = server.requests().size();
  EXPECT_FALSE(p.waitForFinished(1500)) << "ended by the hangup";
  EXPECT_GT(server.requests().size(), atHangup) << "stopped polling";
  ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
  ASSERT_TRUE(p.waitForFinished(10000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0);
}
