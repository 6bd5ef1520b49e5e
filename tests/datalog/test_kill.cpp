// The built program killed with SIGKILL at random moments, over and over, in
// one folder, and then started once more and closed normally: every reading
// it took is in the data log exactly once, and the log holds nothing but whole
// lines of the kinds it is made of.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTest>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
#include <random>
#include <regex>

#include "platform/FileSystem.h"
#include "support/LogTexts.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

// A device whose channel-1 reading is the number of the page: which page a
// record came from can be read off the record.
std::string Page(int n) {
  char data[64];
  std::snprintf(data, sizeof data, "ABCD0123%05d0,021.47,065.20", n);
  return "<html>\r\n<head>\r\n<title>Device</title>\r\n</head>\r\n<!--NeXtLiNe4QRXdf001-->\r\n" +
         std::string(data) + "\r\n</html>\r\n";
}

class TRun {
public:
  TRun(const TempDir& exeDir, const TempDir& workDir) {
    p_.setProgram(QString::fromStdString(exeDir.file("tavlo")));
    p_.setArguments({"--cycle-ms", "10"});
    p_.setWorkingDirectory(QString::fromStdString(workDir.path()));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p_.setProcessEnvironment(env);
    p_.start();
  }
  bool Started() { return p_.waitForStarted(30000); }
  bool Running() const { return p_.state() == QProcess::Running; }
  void Signal(int sig) { ::kill(static_cast<pid_t>(p_.processId()), sig); }
  bool Ended() { return p_.waitForFinished(60000); }
  QProcess& Process() { return p_; }

private:
  QProcess p_;
};

}  // namespace

TEST(Kill, EveryReadingReachesTheDataLogExactlyOnceWhateverMomentTheProgramIsKilled) {
  std::atomic<int> served{0};
  TLoopbackServer device([&](const std::string&) {
    return TLoopbackReply(TLoopbackServer::response(200, Page(++served)));
  });
  TempDir exeDir, workDir;
  const QString exe = QString::fromStdString(exeDir.file("tavlo"));
  ASSERT_TRUE(QFile::copy(TAVLO_EXE_PATH, exe));
  QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner);
  WriteFileAtomically(exeDir.file("Tavloini.txt"), "[MainElements]\r\nIPAddr=" + device.url("") + "\r\n");

  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Pages served during each run: (first, last].
  std::vector<std::pair<int, int>> runs;
  const int kills = 14;
  for (int k = 0; k <= kills; ++k) {
    const int before = served.load();
    TRun run(exeDir, workDir);
    ASSERT_TRUE(run.Started());
    if (k < kills) {
      // Some kills fall into the start-up (and into the recovery of the
      // last kill's lines), most into the run with its flushes.
      QTest::qWait(k % 4 == 0 ? 50 + static_cast<int>(random() % 400) : 300 + static_cast<int>(random() % 2200));
      ASSERT_TRUE(run.Running()) << run.Process().readAllStandardError().toStdString();
      run.Signal(SIGKILL);
      ASSERT_TRUE(run.Ended());
      EXPECT_EQ(run.Process().exitStatus(), QProcess::CrashExit);
    } else {
      // The last run is ended the normal way, after it has taken readings.
      for (int i = 0; i < 300 && served.load() < before + 5; ++i) QTest::qWait(20);
      run.Signal(SIGTERM);
      ASSERT_TRUE(run.Ended());
      EXPECT_EQ(run.Process().exitStatus(), QProcess::NormalExit);
    }
    // A request the killed program had sent may still be answered after it
    // died; it belongs to that run, not the next.
    for (int last = -1; last != served.load();) {
      last = served.load();
      QTest::qWait(200);
    }
    runs.push_back({before, served.load()});
  }
  ASSERT_GT(served.load(), 100) << "too few readings were taken to tell anything";

  // Every line whole and of a known kind; count the records per page.
  const std::string log = ReadFileBytes(workDir.file("DtLgTavlo.txt"));
  ASSERT_TRUE(log.size() >= 2 && log.compare(log.size() - 2, 2, "\r\n") == 0);
  const Lines fixed = KPreamble + DefaultHeaderInFile();
  const std::regex record(R"(\d\d[1-9a-c]\d\d[a-x]\d\d,1,(\d{5}),\s*\d+)");
  std::map<int, int> records;
  size_t start = 0;
  for (size_t end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = log.substr(start, end - start);
    std::smatch m;
    if (std::regex_match(line, m, record))
      ++records[std::stoi(m[1])];
    else
      EXPECT_NE(std::find(fixed.begin(), fixed.end(), line), fixed.end()) << "a line of no known kind: " << line;
  }
  for (const auto& [page, count] : records) EXPECT_EQ(count, 1) << "page " << page << " is in the log " << count << " times";
  // A page whose answer arrived just before the kill may not have become a
  // reading; every page before it of the same run did.
  for (size_t k = 0; k < runs.size(); ++k)
    for (int page = runs[k].first + 1; page < runs[k].second; ++page)
      EXPECT_EQ(records.count(page), 1u) << "page " << page << " of run " << k << " is not in the log";
}
