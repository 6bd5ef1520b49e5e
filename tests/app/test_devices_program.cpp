// The built program watching several devices, as a service would run it:
// one that answers, one that accepts and never answers, one that refuses,
// beside the device of the settings file. Each keeps its own pace and log,
// the metrics name every device, and a stop at any moment ends it at once.
#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "support/EventWait.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

using tavlo::ReadFileBytes;
using tavlo::WriteFileAtomically;
using tavlo::test::TempDir;
using tavlo::test::TLoopbackReply;
using tavlo::test::TLoopbackServer;
using tavlo::test::WaitFor;
using TClock = std::chrono::steady_clock;

namespace {

std::string FmtPage() {
  return "<html>\r\n<head>\r\n<title>Device</title>\r\n</head>\r\n<!--NeXtLiNe4QRXdf001-->\r\n"
         "ABCD0123-22157,021.47,065.20\r\n</html>\r\n";
}

// The data of a log's record lines for one channel, in order.
std::vector<std::string> Data(const std::string& log, int channel) {
  std::vector<std::string> out;
  const std::regex record(R"(^[0-9]{2}[1-9a-c][0-9]{2}[a-x][0-9]{2},\s*([0-9]+),\s*([^,]+),\s*[0-9]+\r?$)");
  std::istringstream in(log);
  std::string line;
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_match(line, m, record) && std::stoi(m[1]) == channel) out.push_back(m[2]);
  return out;
}

std::string Get(int port, const std::string& path) {
  QProcess curl;
  curl.start("curl", {"-s", "-m", "5", QString::fromStdString("http://127.0.0.1:" + std::to_string(port) + path)});
  curl.waitForFinished(8000);
  return curl.readAllStandardOutput().toStdString();
}

struct TDevicesRun {
  TDevicesRun() {
    served.reserve(1000);
    answering = std::make_unique<TLoopbackServer>([this](const std::string& request) {
      std::lock_guard lock(mutex);
      asked.push_back(TClock::now());
      if (failing) return TLoopbackServer::response(503, "busy");
      served.push_back(std::to_string(served.size() + 1));
      (void)request;
      return TLoopbackServer::response(200, "{\"n\": " + served.back() + "}");
    });
    silent = std::make_unique<TLoopbackServer>(TLoopbackReply("", TLoopbackReply::TEnd::Hold));
    main = std::make_unique<TLoopbackServer>(TLoopbackReply(TLoopbackServer::response(200, FmtPage())));
    publishPort = TLoopbackServer::unusedPort();
    WriteFileAtomically(dir.file("Tavloini.txt"), "[MainElements]\r\nIPAddr=" + main->url("") +
                                                     "\r\nPage=index.htm\r\n[Publish]\r\nPort=" +
                                                     std::to_string(publishPort) + "\r\n");
    tavlo::MakeFolders(dir.file("devices"));
    WriteFileAtomically(dir.file("devices/counter.ini"),
                        "[MainElements]\r\nIPAddr=" + answering->url("") +
                            "\r\nPage=n.json\r\nEvery=1\r\n[Channels]\r\nRead 2=json:/n\r\nName 2=Count\r\n");
    WriteFileAtomically(dir.file("devices/silent.ini"), "[MainElements]\r\nIPAddr=" + silent->url("") + "\r\nEvery=1\r\n");
    WriteFileAtomically(dir.file("devices/refusing.ini"),
                        "[MainElements]\r\nIPAddr=127.0.0.1:" + std::to_string(TLoopbackServer::unusedPort()) +
                            "\r\nEvery=1\r\n");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR", "NOTIFY_SOCKET"})
      env.remove(v);
    p.setProcessEnvironment(env);
    p.setProgram(TAVLO_EXE_PATH);
    p.setArguments({"--headless", "--cycle-ms", "250", "--dir", QString::fromStdString(dir.path() + "w"), "--settings",
                    QString::fromStdString(dir.file("Tavloini.txt"))});
    p.start();
  }
  ~TDevicesRun() {
    if (p.state() != QProcess::NotRunning) {
      p.kill();
      p.waitForFinished();
    }
  }
  // SIGTERM; how long the program took to end, or -1 when it did not end
  // within 5 s.
  long StopMs() {
    const auto t = TClock::now();
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    if (!p.waitForFinished(5000)) return -1;
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - t).count());
  }
  std::string Work(const std::string& name) const { return ReadFileBytes(dir.path() + "w/" + name); }
  size_t Served() {
    std::lock_guard lock(mutex);
    return served.size();
  }

  TempDir dir;
  std::mutex mutex;
  std::vector<std::string> served;
  std::vector<TClock::time_point> asked;
  std::atomic<bool> failing{false};
  std::unique_ptr<TLoopbackServer> answering, silent, main;
  int publishPort = 0;
  QProcess p;
};

}  // namespace

TEST(DevicesProgram, EachDeviceKeepsItsPaceAndLogAndTheStopIsPrompt) {
  TDevicesRun run;
  ASSERT_TRUE(WaitFor([&] { return run.Served() >= 6; }, 15000)) << run.p.readAllStandardError().toStdString();
  const std::string metrics = Get(run.publishPort, "/metrics");
  const long stopMs = run.StopMs();
  EXPECT_GE(stopMs, 0);
  EXPECT_LT(stopMs, 1000);
  EXPECT_EQ(run.p.exitCode(), 0);
  const std::string err = run.p.readAllStandardError().toStdString();

  // Every second, the refusing and the silent devices notwithstanding.
  {
    std::lock_guard lock(run.mutex);
    for (size_t i = 1; i < run.asked.size(); ++i) {
      const double gap = std::chrono::duration<double>(run.asked[i] - run.asked[i - 1]).count();
      EXPECT_NEAR(gap, 1.0, 0.1) << "gap " << i;
    }
  }
  // Every reading served is in the device's own log exactly once, in order.
  EXPECT_EQ(Data(run.Work("counter/DtLgTavlo.txt"), 2), run.served) << err;
  // The first device went on at its own pace: a fetch every 250 ms cycle.
  const size_t mainRecords = Data(run.Work("DtLgTavlo.txt"), 1).size();
  EXPECT_GE(mainRecords, 18u);
  // Every device's messages begin with its name; the refusing one is said
  // with its backoff.
  EXPECT_NE(err.find("tavlo: error: refusing: Could not fetch 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("tavlo: notice: refusing: no answer 3 times; asking every 2 s until it answers"), std::string::npos)
      << err;
  // Every device's series is labelled with its device.
  for (const char* device : {"main", "counter", "silent", "refusing"})
    EXPECT_NE(metrics.find(std::string("tavlo_device_up{device=\"") + device + "\"}"), std::string::npos)
        << device << "\n" << metrics;
  EXPECT_NE(metrics.find("tavlo_device_up{device=\"counter\"} 1"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("tavlo_device_up{device=\"refusing\"} 0"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("tavlo_fetch_failures_total{device=\"refusing\",reason=\"refused\"}"), std::string::npos)
      << metrics;
}

TEST(DevicesProgram, AStopAtAnyMomentEndsItWithinASecondAndLosesNoReading) {
  // Stops at moments spread over the devices' seconds: during a fetch, a
  // flush, a wait.
  for (int wait : {300, 1150, 2600}) {
    TDevicesRun run;
    ASSERT_TRUE(WaitFor([&] { return run.Served() >= 1; }, 15000));
    QTest::qWait(wait);
    const long stopMs = run.StopMs();
    EXPECT_GE(stopMs, 0) << wait;
    EXPECT_LT(stopMs, 1000) << wait;
    // A reading served at the very moment of the stop may not have come
    // back; every one that did is logged once.
    const std::vector<std::string> logged = Data(run.Work("counter/DtLgTavlo.txt"), 2);
    std::lock_guard lock(run.mutex);
    ASSERT_LE(logged.size(), run.served.size());
    EXPECT_GE(logged.size() + 1, run.served.size()) << wait;
    for (size_t i = 0; i < logged.size(); ++i) EXPECT_EQ(logged[i], run.served[i]);
  }
}

// The message kinds carry their device: each device's failure is a kind of
// its own, said once; a few good fetches of the counter end nothing (only
// ten minutes of answers would), so both are counted out at the stop.
TEST(DevicesProgram, EachDevicesFailureIsItsOwnAndOutlivesAFewGoodFetches) {
  TDevicesRun run;
  run.failing = true;
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(run.mutex);
    return run.asked.size() >= 3;
  }, 15000));
  run.failing = false;
  ASSERT_TRUE(WaitFor([&] { return run.Served() >= 2; }, 15000));
  QTest::qWait(1500);
  ASSERT_GE(run.StopMs(), 0);
  const std::string log = run.Work("ErrLgTavlo.txt");
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const auto first = [&lines](const std::string& what) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(what) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  // Lines that say it themselves, after their time, not in a count.
  const auto count = [&lines](const std::string& what) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) == 20; });
  };
  EXPECT_EQ(count("counter: Could not fetch"), 1) << log;
  EXPECT_EQ(count("refusing: Could not fetch"), 1) << log;
  EXPECT_EQ(first("counter: answers again: no failed fetch"), -1) << log;
  EXPECT_GE(first("the last: counter: Could not fetch"), 0) << log;
  EXPECT_GE(first("the last: refusing: Could not fetch"), 0) << log;
}
