// The built program itself: started in a folder of its own, ended by SIGTERM
// as a logout or service stop would, it leaves a complete settings file and
// a headed data log behind.
#include <gtest/gtest.h>

#include <algorithm>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <atomic>
#include <csignal>
#include <memory>

#include "platform/FileSystem.h"
#include "support/LogTexts.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

using tavlo::ReadFileBytes;
using tavlo::WriteFileAtomically;
using tavlo::test::TempDir;
using tavlo::test::TLoopbackReply;
using tavlo::test::TLoopbackServer;
using tavlo::test::operator+;

namespace {
std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
    out.push_back(bytes.substr(start, end - start));
  EXPECT_EQ(start, bytes.size()) << "last line without CR LF";
  return out;
}
}  // namespace

TEST(Executable, SigtermClosesNormallyAndLeavesSettingsAndDataLog) {
  TempDir exeDir, workDir;
  // The settings file lives beside the executable, so the program runs from
  // a copy in a folder of its own.
  const QString exe = QString::fromStdString(exeDir.file("tavlo"));
  ASSERT_TRUE(QFile::copy(TAVLO_EXE_PATH, exe));
  QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner);

  QProcess p;
  p.setProgram(exe);
  p.setWorkingDirectory(QString::fromStdString(workDir.path()));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  p.setProcessEnvironment(env);
  p.start();
  ASSERT_TRUE(p.waitForStarted(30000));
  // Nothing on disk shows the first activation, so give the program a while
  // to come up; activation follows the first show at once.
  QTest::qWait(2000);
  ASSERT_EQ(p.state(), QProcess::Running) << p.readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
  ASSERT_TRUE(p.waitForFinished(60000));
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0);

  const std::vector<std::string> ini = Lines(ReadFileBytes(exeDir.file("Tavloini.txt")));
  std::vector<std::string> shape;  // section headers and key names, in order
  for (const std::string& l : ini) {
    if (l.empty()) continue;
    shape.push_back(l[0] == '[' ? l : l.substr(0, l.find('=')));
  }
  std::vector<std::string> want = {"[MainElements]", "IPAddr", "Page", "SaveTo", "Extension",
                                   "CodeForTypeOfDataSource", "HowOftenCrudeControl", "WhereFmtCodeLineIs",
                                   "[WindowPosnAndSize]"};
  for (const char* w : {"Main", "Readings", "Graph"})
    for (const char* d : {"Left", "Top", "Width", "Height"}) want.push_back(std::string(w) + d);
  for (const char* s : {"[Times]", "StartHr", "LastHr", "[PointPlotting]"}) want.push_back(s);
  for (int n = 0; n <= 7; ++n) {
    want.push_back("Offset " + std::to_string(n));
    want.push_back("ScaleFactorx1000 " + std::to_string(n));
  }
  want.push_back("[OtherParamSettings]");
  for (int n = 0; n <= 7; ++n) want.push_back("DataTypeCode " + std::to_string(n));
  EXPECT_EQ(shape, want);
  EXPECT_EQ(want.size(), 45u + 5u);
  // The windows come back where they were put.
  for (const char* kv : {"MainLeft=10", "MainTop=10", "MainWidth=400", "MainHeight=300", "ReadingsLeft=660",
                         "ReadingsWidth=320", "GraphTop=400", "GraphHeight=248"})
    EXPECT_NE(std::find(ini.begin(), ini.end(), kv), ini.end()) << kv;

  const std::string log = ReadFileBytes(workDir.file("DtLgTavlo.txt"));
  EXPECT_EQ(log, tavlo::test::CrLf(tavlo::test::KPreamble + tavlo::test::DefaultHeaderInFile()));
  EXPECT_EQ(Lines(log).size(), 20u);
}

namespace {
std::string Page(const std::string& fmtLine, const std::string& dataLine) {
  return "<html>\r\n<head>\r\n<title>Device</title>\r\n</head>\r\n" + fmtLine + "\r\n" + dataLine + "\r\n</html>\r\n";
}

// One run of the program in folders of its own, polling its own device at
// every cycle: a good page first, then what the case serves.
struct TRun {
  TRun(const char* name, int sig, TLoopbackReply then, const char* errLogSays, bool headless = false,
       bool byName = false)
      : name(name), sig(sig), errLogSays(errLogSays), headless(headless), byName(byName),
        server([then, n = std::make_shared<std::atomic<int>>(0)](const std::string&) {
          if ((*n)++ > 0) return then;
          return TLoopbackReply(
              TLoopbackServer::response(200, Page("<!--NeXtLiNe4QRXdf001 -->", "ABCD0123-22157,021.47,065.20")));
        }) {}
  const char* name;
  int sig;
  const char* errLogSays;
  bool headless;  // --headless: the fetch blocks, and a stop signal must still end it
  bool byName;    // the device named "localhost", which libcurl fetches
  TLoopbackServer server;
  TempDir exeDir, workDir;
  QProcess process;
  QElapsedTimer sinceSignal;
  qint64 exitMs = -1;
};
}  // namespace

// Stopped while waiting for a silent device, or with a box open, the program
// ends within a second with every record in its data log and its settings
// written. The runs go side by side: each needs two cycles, 12 s.
TEST(Executable, StopSignalsEndTheRunAtOnceWhateverItWaitsFor) {
  const std::string unknownFormat = Page("<!--unknown format-->", "ABCD0123-22157,021.47,065.20");
  const std::string badField = Page("<!--NeXtLiNe4QRXdf001 -->", "ABCD0123-22157,0x1.47,065.20");
  std::vector<std::unique_ptr<TRun>> runs;
  auto silent = TLoopbackReply("", TLoopbackReply::TEnd::Hold);
  runs.push_back(std::make_unique<TRun>("SIGTERM, silent device", SIGTERM, silent, "abandoned: the program is closing"));
  runs.push_back(std::make_unique<TRun>("SIGINT, silent device", SIGINT, silent, "abandoned: the program is closing"));
  runs.push_back(std::make_unique<TRun>("SIGHUP, silent device", SIGHUP, silent, "abandoned: the program is closing"));
  runs.push_back(std::make_unique<TRun>("headless, SIGTERM, silent device", SIGTERM, silent,
                                        "abandoned: the program is closing", true));
  runs.push_back(std::make_unique<TRun>("headless, SIGINT, silent device by name", SIGINT, silent,
                                        "abandoned: the program is closing", true, true));
  runs.push_back(std::make_unique<TRun>("SIGTERM, box inside a cycle", SIGTERM,
                                        TLoopbackReply(TLoopbackServer::response(200, unknownFormat)),
                                        "is an invalid integer"));
  runs.push_back(std::make_unique<TRun>("SIGTERM, error box", SIGTERM,
                                        TLoopbackReply(TLoopbackServer::response(200, badField)),
                                        "is not a valid fixed-point field"));

  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  for (auto& run : runs) {
    const QString exe = QString::fromStdString(run->exeDir.file("tavlo"));
    ASSERT_TRUE(QFile::copy(TAVLO_EXE_PATH, exe));
    QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner);
    const std::string host =
        run->byName ? "localhost:" + std::to_string(run->server.port()) : run->server.url("");
    WriteFileAtomically(run->exeDir.file("Tavloini.txt"),
                        "[MainElements]\nIPAddr=" + host + "\nPage=index.htm\nHowOftenCrudeControl=1\n");
    run->process.setProgram(exe);
    if (run->headless) run->process.setArguments({"--headless"});
    run->process.setWorkingDirectory(QString::fromStdString(run->workDir.path()));
    run->process.setProcessEnvironment(env);
    TRun* r = run.get();
    QObject::connect(&run->process, &QProcess::finished, [r] { r->exitMs = r->sinceSignal.elapsed(); });
    run->process.start();
    ASSERT_TRUE(run->process.waitForStarted(30000));
  }
  // Each is told to stop a moment after its second fetch has begun.
  QElapsedTimer overall;
  overall.start();
  size_t signalled = 0;
  while (signalled < runs.size() && overall.elapsed() < 60000) {
    QTest::qWait(20);
    for (auto& run : runs) {
      if (run->sinceSignal.isValid() || run->server.requests().size() < 2) continue;
      QTest::qWait(300);
      run->sinceSignal.start();
      ::kill(static_cast<pid_t>(run->process.processId()), run->sig);
      ++signalled;
    }
  }
  ASSERT_EQ(signalled, runs.size()) << "a run never fetched twice";
  // Every end is heard as it comes: waiting on one process would hear the
  // others' ends only after it, late.
  QElapsedTimer ending;
  ending.start();
  const auto allEnded = [&runs] {
    return std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r->process.state() == QProcess::NotRunning; });
  };
  while (!allEnded() && ending.elapsed() < 60000) QTest::qWait(5);
  ASSERT_TRUE(allEnded());

  for (auto& run : runs) {
    SCOPED_TRACE(run->name);
    EXPECT_EQ(run->process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(run->process.exitCode(), 0);
    EXPECT_LT(run->exitMs, 1000);
    EXPECT_EQ(run->server.requests().size(), 2u) << "no fetch after the stop";
    const std::vector<std::string> log = Lines(ReadFileBytes(run->workDir.file("DtLgTavlo.txt")));
    ASSERT_EQ(log.size(), 21u);
    EXPECT_TRUE(log.back().ends_with(",1,-2215,    0")) << log.back();
    // With windows the settings are written back; headless only read.
    EXPECT_EQ(ReadFileBytes(run->exeDir.file("Tavloini.txt")).find("MainLeft=") != std::string::npos, !run->headless);
    EXPECT_NE(ReadFileBytes(run->workDir.file("ErrLgTavlo.txt")).find(run->errLogSays), std::string::npos);
  }
}
