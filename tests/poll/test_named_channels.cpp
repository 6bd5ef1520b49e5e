// Named channels in the polling cycle: read from the page each collected
// cycle brings, recorded beside channel 1, shown, plotted, and fetched over
// HTTPS with a sign-in when the device asks for one.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTest>
#include <csignal>
#include <algorithm>
#include <filesystem>
#include <regex>

#include "PollFixture.h"
#include "datalog/ErrorLog.h"
#include "platform/ErrorReport.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"
#include "support/DemoDevice.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

const std::string KHeaderEnd = "Date/time stamp, Channel, Datum, liCycles";

// The format-code page with labelled readings below its data line, as a
// device that grew a status section would serve it.
std::string PageWithReadings(const std::string& wind = "n/a") {
  return PageWith(KFmtLine, KDataLine) + "<p>Humidity: 65,3 %</p>\r\n<p>Pressure: 1013.2 hPa</p>\r\n<p>Wind: " + wind +
         " m/s</p>\r\n";
}

const std::string KThreeRegexChannels =
    "[Channels]\n"
    "Read 2=regex:Humidity: ([-0-9.,]+) %\nName 2=Humidity\nUnit 2=%\n"
    "Read 3=regex:Pressure: ([-0-9.,]+) hPa\nName 3=Pressure\nUnit 3=hPa\n"
    "Read 5=regex:Wind: (\\S+) m/s\nName 5=Wind\nUnit 5=m/s\n";

class NamedChannels : public PollFixture {
protected:
  void StartWith(const std::string& host, const std::string& page, const std::string& more) {
    WriteSettings("[MainElements]\nIPAddr=" + host + "\nPage=" + page + "\nHowOftenCrudeControl=1\n" + more);
    Start();
  }
  // The harvest pane's lines after the header block's last fixed line.
  std::vector<std::string> AfterHeader() {
    const auto& h = Harvest();
    auto it = std::find(h.begin(), h.end(), KHeaderEnd);
    return it == h.end() ? std::vector<std::string>() : std::vector<std::string>(it + 1, h.end());
  }
  std::vector<std::string> LogLinesWith(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : LogPane())
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }
  TColor Pixel(int x, int y) { return G().imGraph->Canvas().Pixel(x, y); }
  // The record lines of the data log, in order (the fixed clock stamps
  // every one alike).
  std::vector<std::string> RecordsInLog() {
    std::vector<std::string> out;
    for (const std::string& line : LinesOf(Read(WorkFile(KDataLogFileName))))
      if (line.rfind("26c14n05,", 0) == 0) out.push_back(line);
    return out;
  }
};

}  // namespace

// Channel 1's record is the one it always was; the named channels follow it
// in channel order with the number as read ("65,3" logged as "65.3"), and a
// reading that fails has no record and is said once however often it fails.
TEST_F(NamedChannels, EachCollectedCycleRecordsEveryChannelThatReads) {
  TLoopbackServer device(Ok(PageWithReadings()));
  StartWith(device.url(""), "index.htm",
            KThreeRegexChannels + "[PointPlotting]\nOffset 2=10\nScaleFactorx1000 3=100\n"
                                  "[Colors]\nPColor 2=00FF00\nPColor 3=0000FF\n");
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(AfterHeader(), (std::vector<std::string>{"Channel 2: Humidity, %, regex:Humidity: ([-0-9.,]+) %",
                                                     "Channel 3: Pressure, hPa, regex:Pressure: ([-0-9.,]+) hPa",
                                                     "Channel 5: Wind, m/s, regex:Wind: (\\S+) m/s"}));
  Tick();
  // The journal behind the pane took the cycle's records whole, in order.
  const std::string cycle0 = "26c14n05,1,-2215,    0\r\n26c14n05,2, 65.3,    0\r\n26c14n05,3,1013.2,    0\r\n";
  std::string journal = Read(WorkFile(std::string(KDataLogFileName) + KJournalSuffix));
  journal.resize(journal.find('\0') == std::string::npos ? journal.size() : journal.find('\0'));  // its room after
  ASSERT_GE(journal.size(), cycle0.size());
  EXPECT_EQ(journal.substr(journal.size() - cycle0.size()), cycle0);
  Tick();
  Tick();
  EXPECT_EQ(F().stats.recordsMade, 9);

  const auto said = LogLinesWith("channel 5 (Wind)");
  ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(LogPane());
  EXPECT_NE(said[0].find("not a number: \"n/a\""), std::string::npos) << said[0];
  EXPECT_EQ(F().stats.errors, 3);
  EXPECT_TRUE(boxes.empty());

  // Shown by name with its unit; the failed one as missing.
  const auto& r = Readings();
  for (const char* line : {"Humidity 65.3 %", "Pressure 1013.2 hPa", "Wind -"})
    EXPECT_EQ(std::count(r.begin(), r.end(), std::string(line)), 3) << line;

  // Plotted in tenths in the channel's own slot and colour: 653 + offset 10,
  // and 10132 scaled by 0.1 (1013) on a chart 200 rows high.
  EXPECT_EQ(Pixel(699, 63), 0x00FF00u);
  EXPECT_EQ(Pixel(699, 13), 0xFF0000u);

  // The wind comes back: its records start, and the log has its line.
  device.setReply(Ok(PageWithReadings("3,5")));
  Tick();
  CloseMain();
  std::vector<std::string> want;
  for (const char* n : {"    0", "    1", "    2", "    3"})
    for (const char* head : {"26c14n05,1,-2215,", "26c14n05,2, 65.3,", "26c14n05,3,1013.2,"})
      want.push_back(std::string(head) + n);
  want.push_back("26c14n05,5,  3.5,    3");
  EXPECT_EQ(RecordsInLog(), want);
  const std::string log = Read(WorkFile(KDataLogFileName));
  EXPECT_NE(log.find(KHeaderEnd + "\r\nChannel 2: Humidity, %, regex:Humidity: ([-0-9.,]+) %\r\n"), std::string::npos);
}

// The demo device's status pages carry no format-code line. Read through
// [Channels] every collected cycle logs their three readings; when channel 1
// is left to the format code its failure is reported each cycle as ever, and
// the named records still reach the data log. Named, channel 1 takes its
// reading from its reader and nothing else is said.
struct TStatusCase {
  const char* page;
  std::vector<int> channels;
  std::vector<std::string> reads;
};

class StatusPages : public NamedChannels, public ::testing::WithParamInterface<TStatusCase> {};

TEST_P(StatusPages, GiveThreeRecordsPerCollectedCycle) {
  const TStatusCase& c = GetParam();
  TDemoDevice device({});
  ASSERT_GT(device.port(), 0) << device.banner();
  std::string section = "[Channels]\n";
  const char* names[] = {"Temperature", "Humidity", "Pressure"};
  for (size_t i = 0; i < 3; ++i) {
    const std::string n = std::to_string(c.channels[i]);
    section += "Read " + n + "=" + c.reads[i] + "\nName " + n + "=" + names[i] + "\n";
  }
  StartWith(device.url(""), c.page, section);
  constexpr int kCycles = 3;
  for (int i = 0; i < kCycles; ++i) Tick();
  EXPECT_EQ(F().liCycles, kCycles);
  // Channel 1 left to the format code reads nothing from a status page and
  // says so once; no error either way.
  const bool channel1Named = c.channels[0] == 1;
  EXPECT_TRUE(boxes.empty()) << boxes.front();
  EXPECT_EQ(F().stats.errors, 0);
  EXPECT_EQ(F().stats.recordsMade, 3 * kCycles);
  EXPECT_EQ(LogLinesWith("channel 1 reads no format code on this page").size(), channel1Named ? 0u : 1u);
  CloseMain();
  const std::vector<std::string> records = RecordsInLog();
  for (int cycle = 0; cycle < kCycles; ++cycle)
    for (int channel : c.channels) {
      const std::regex record("26c14n05," + std::to_string(channel) + ", *-?[0-9]+(\\.[0-9]+)?, *" +
                              std::to_string(cycle));
      EXPECT_EQ(std::count_if(records.begin(), records.end(),
                              [&](const std::string& l) { return std::regex_match(l, record); }),
                1)
          << "channel " << channel << " cycle " << cycle << "\n" << ::testing::PrintToString(records);
    }
  const std::string log = Read(WorkFile(KDataLogFileName));
  EXPECT_NE(log.find("Channel " + std::to_string(c.channels[2]) + ": Pressure, , " + c.reads[2] + "\r\n"),
            std::string::npos)
      << log;
}

INSTANTIATE_TEST_SUITE_P(
    DemoDevice, StatusPages,
    ::testing::Values(
        TStatusCase{"status.htm",
                    {2, 3, 4},
                    {"regex:Temperature: (-?[0-9.]+)", "regex:Humidity: ([0-9.]+) %", "regex:Pressure: ([0-9.]+) hPa"}},
        TStatusCase{"status.json", {2, 3, 4}, {"json:/sensors/0/t", "json:/sensors/0/rh", "json:/sensors/0/p"}},
        TStatusCase{"status.json", {1, 3, 4}, {"json:/sensors/0/t", "json:/sensors/0/rh", "json:/sensors/0/p"}}));

// HTTPS against the demo device's self-signed certificate with its sign-in:
// trusted through CAFile it records; without it every fetch fails saying
// why, the cycles go on, and the password shows up nowhere the program
// writes or shows.
struct THttpsCase {
  const char* what;
  bool caFile;
  const char* passwordSuffix;  // added to the right password
  int recordsPerCycle;
  const char* logSays;
};

class Https : public NamedChannels, public ::testing::WithParamInterface<THttpsCase> {};

TEST_P(Https, FetchesWithTheSettingsOfTheDevice) {
  const THttpsCase& c = GetParam();
  TempDir certDir;
  std::string said;
  ASSERT_TRUE(MakeSelfSignedCertificate(certDir.path(), said)) << said;
  const std::string password = "s3cret-Pa55";
  TDemoDevice device({"--tls", QString::fromStdString(certDir.file("cert.pem")),
                      QString::fromStdString(certDir.file("key.pem")), "--user", "ann", "--password",
                      QString::fromStdString(password)});
  ASSERT_GT(device.port(), 0) << device.banner();
  StartWith("https://" + device.url(""), "status.json",
            "[Channels]\nRead 1=json:/sensors/0/t\nName 1=Temperature\nUnit 1=C\n"
            "Read 2=json:/sensors/0/rh\nName 2=Humidity\nUnit 2=%\n[Device]\n" +
                (c.caFile ? "CAFile=" + certDir.file("cert.pem") + "\n" : std::string()) + "User=ann\nPassword=" +
                password + c.passwordSuffix + "\n");
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(F().liCycles, 3);
  if (c.recordsPerCycle > 0) {
    EXPECT_EQ(F().stats.fetchFailures, 0) << ::testing::PrintToString(LogPane());
  } else {
    EXPECT_EQ(F().stats.fetchFailures, 3);
    // Said once, the repeats collapsed.
    EXPECT_EQ(LogLinesWith("Could not fetch https://").size(), 1u) << ::testing::PrintToString(LogPane());
    EXPECT_EQ(LogLinesWith(c.logSays).size(), 1u) << ::testing::PrintToString(LogPane());
  }
  const std::vector<std::string> panes[] = {LogPane(), Harvest(), Readings(), R().meTmpMemoForDevelMsgs->Lines()};
  CloseMain();
  const std::vector<std::string> records = RecordsInLog();
  EXPECT_EQ(records.size(), static_cast<size_t>(3 * c.recordsPerCycle)) << ::testing::PrintToString(records);
  if (c.recordsPerCycle > 0) {
    EXPECT_TRUE(std::regex_match(records.back(), std::regex("26c14n05,2, *[0-9.]+, *2"))) << records.back();
  }
  for (const char* file : {KErrLogFileName, KDataLogFileName, "TmpFrmWeb.txt"}) {
    if (std::filesystem::exists(WorkFile(file))) {
      EXPECT_EQ(Read(WorkFile(file)).find(password), std::string::npos) << file;
    }
  }
  for (const auto& pane : panes)
    for (const std::string& line : pane) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Device, Https,
                         ::testing::Values(THttpsCase{"TrustedByCAFile", true, "", 2, ""},
                                           THttpsCase{"NoCAFile", false, "", 0, "certificate"},
                                           THttpsCase{"WrongPassword", true, "x", 0, "status 401"}),
                         [](const auto& info) { return std::string(info.param.what); });

// The README's status-page example as a user copies it: a thousand cycles at
// debug speed without an error, channel 1's silence said once, and three
// readings logged every cycle. The same device's format-code page still cuts
// channel 1 beside the named channels.
TEST_F(NamedChannels, TheReadmeStatusPageExampleRunsClean) {
  TDemoDevice device({});
  ASSERT_GT(device.port(), 0) << device.banner();
  const std::string section =
      "[Channels]\n"
      "Read 2=regex:Temperature: (-?[0-9.]+) \xC2\xB0" "C\nName 2=Temperature\nUnit 2=\xC2\xB0" "C\n"
      "Read 3=regex:Humidity: ([0-9.]+) %\nName 3=Humidity\nUnit 3=%\n"
      "Read 4=regex:Pressure: ([0-9.]+) hPa\nName 4=Pressure\nUnit 4=hPa\n";
  StartWith(device.url(""), "status.htm", section);
  F().cbOperationSpeed->click();  // debug speed: a fetch every cycle
  ASSERT_TRUE(F().boDebugMode);
  constexpr int kCycles = 1000;
  for (int i = 0; i < kCycles; ++i) Tick();
  EXPECT_EQ(F().liCycles, kCycles);
  EXPECT_TRUE(boxes.empty()) << boxes.front();
  EXPECT_EQ(F().stats.errors, 0);
  EXPECT_EQ(F().stats.recordsMade, 3 * kCycles);
  EXPECT_EQ(LogLinesWith("channel 1 reads no format code on this page").size(), 1u);
  EXPECT_TRUE(LogLinesWith("Error").empty()) << ::testing::PrintToString(LogPane());
  // The readings pane shows the unit as Latin-1, converted when read.
  const auto& shown = Tavlo_readings_f1->meReadings->Lines();
  EXPECT_NE(std::find_if(shown.begin(), shown.end(),
                         [](const std::string& l) { return l.rfind("Temperature ", 0) == 0 && l.ends_with(" \xB0" "C"); }),
            shown.end())
      << ::testing::PrintToString(shown);
}

// The built program with seven channels whose pattern crawls through a 4 MB
// page of digits and words without "<": its cycles go on, each of those
// channels says it ran over its time budget, and SIGTERM during a reading
// ends the program within a second.
TEST(NamedChannelsProgram, SlowPatternsKeepTheCyclesGoingAndAStopPrompt) {
  std::string page = "Reading: 42 ";
  uint32_t x = 12345;
  while (page.size() < 4 * 1024 * 1024 - 1024) {
    x = x * 1103515245 + 12345;
    page += "0123456789 abcdefghij"[(x >> 16) % 21];
  }
  TLoopbackServer server(TLoopbackReply(TLoopbackServer::response(200, page)));
  TempDir exeDir, workDir;
  const QString exe = QString::fromStdString(exeDir.file("tavlo"));
  ASSERT_TRUE(QFile::copy(TAVLO_EXE_PATH, exe));
  QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner);
  std::string channels = "[Channels]\nRead 1=regex:Reading: (\\d+)\n";
  for (int n : {0, 2, 3, 4, 5, 6, 7}) channels += "Read " + std::to_string(n) + "=regex:(\\d+)[^<]{0,200}</td>\n";
  WriteFileAtomically(exeDir.file("Tavloini.txt"), "[MainElements]\nIPAddr=" + server.url("") +
                                                       "\nPage=index.htm\nHowOftenCrudeControl=1\n" + channels);
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  p.setProcessEnvironment(env);
  p.setProgram(exe);
  p.setWorkingDirectory(QString::fromStdString(workDir.path()));
  p.start();
  ASSERT_TRUE(p.waitForStarted(30000));
  // The third fetch shows that two cycles with their readings ran through;
  // the signal comes while the third page is being read.
  QElapsedTimer overall;
  overall.start();
  while (server.requests().size() < 3 && overall.elapsed() < 60000) QTest::qWait(5);
  ASSERT_EQ(server.requests().size(), 3u) << "the cycles did not go on";
  QTest::qWait(60);
  QElapsedTimer sinceSignal;
  sinceSignal.start();
  ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
  ASSERT_TRUE(p.waitForFinished(30000));
  const qint64 stopMs = sinceSignal.elapsed();
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_LT(stopMs, 1000);
  RecordProperty("stop ms", std::to_string(stopMs));

  const std::string errLog = ReadFileBytes(workDir.file("ErrLgTavlo.txt"));
  for (int n : {0, 2, 3, 4, 5, 6, 7})
    EXPECT_NE(errLog.find(std::to_string(n) + " (Channel " + std::to_string(n) + ")"), std::string::npos) << n;
  EXPECT_NE(errLog.find(": over its time budget"), std::string::npos) << errLog;
  // Channel 1's reading was logged each cycle it read.
  const std::string log = ReadFileBytes(workDir.file("DtLgTavlo.txt"));
  EXPECT_NE(log.find(",1,   42,    0\r\n"), std::string::npos) << log.substr(0, 2000);
  EXPECT_NE(log.find(",1,   42,    1\r\n"), std::string::npos);
}
