// The demo device as a user runs it: the built program, on a port of its own,
// fetched with the program's own HTTP client.
#include <QFileInfo>
#include <QProcess>
#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "platform/HttpClient.h"

using namespace tavlo;

namespace {

class TDemoDevice {
public:
  explicit TDemoDevice(const QStringList& extraArgs) {
    process_.start(TAVLO_DEMO_DEVICE_PATH, QStringList{"--port", "0"} + extraArgs);
    if (!process_.waitForStarted(10000)) return;
    // It says where it listens once the port is bound, so the first line
    // means it is ready.
    while (!process_.canReadLine() && process_.waitForReadyRead(10000)) {
    }
    banner_ = process_.readLine().toStdString();
    std::smatch m;
    if (std::regex_search(banner_, m, std::regex(R"(127\.0\.0\.1:(\d+)/)"))) port_ = std::stoi(m[1]);
  }
  ~TDemoDevice() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(5000);
  }

  int port() const { return port_; }
  const std::string& banner() const { return banner_; }
  std::string url(const std::string& path) const { return "127.0.0.1:" + std::to_string(port_) + path; }
  QProcess& process() { return process_; }

private:
  QProcess process_;
  std::string banner_;
  int port_ = 0;
};

// The page's lines without their CR LF; a bare LF anywhere fails the test.
std::vector<std::string> PageLines(const std::string& page) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t lf = page.find('\n'); lf != std::string::npos; lf = page.find('\n', from)) {
    EXPECT_TRUE(lf > 0 && page[lf - 1] == '\r') << "line " << lines.size() + 1 << " ends in a bare LF";
    lines.push_back(page.substr(from, lf - from - (lf > 0 && page[lf - 1] == '\r' ? 1 : 0)));
    from = lf + 1;
  }
  EXPECT_EQ(from, page.size()) << "the last line has no CR LF";
  return lines;
}

// Positions counted from 1 as the readers count them: field 0 at 5-14,
// commas at 15 and 22, ddd.dd at 16-21 and 23-28, and the temperature in
// hundredths of a degree at 9-13.
void ExpectDataLayout(const std::string& line) {
  ASSERT_GE(line.size(), 28u) << line;
  EXPECT_EQ(line[14], ',') << line;
  EXPECT_EQ(line[21], ',') << line;
  const std::regex decimal(R"(\d{3}\.\d{2})");
  EXPECT_TRUE(std::regex_match(line.substr(15, 6), decimal)) << line;
  EXPECT_TRUE(std::regex_match(line.substr(22, 6), decimal)) << line;
  const std::string datum = line.substr(8, 5);
  ASSERT_TRUE(std::regex_match(datum, std::regex(R"([+-]\d{4})"))) << line;
  // Around -22 C, as the demo promises.
  const int hundredths = std::stoi(datum);
  EXPECT_GE(hundredths, -2800) << line;
  EXPECT_LE(hundredths, -1600) << line;
  // Format 2 reads channel 1 as a plain integer at 5-8.
  EXPECT_TRUE(std::regex_match(line.substr(4, 4), std::regex(R"(\d{4})"))) << line;
}

}  // namespace

TEST(DemoDevice, ServesEachFormatWithFreshReadingsAtAnyPath) {
  struct TCase {
    QStringList args;
    std::string formatLine;
  };
  const TCase cases[] = {
      {{}, "<!--NeXtLiNe4QRXdf001-->"},
      {{"--format", "2"}, "hhhhsttthhhhsttt"},
      {{"--format", "3"}, "<!--NeXtLiNe4QRX18908-->"},
      {{"--format", "x"}, "<!--NeXtLiNe4QRXzz999-->"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.formatLine);
    TDemoDevice device(c.args);
    ASSERT_GT(device.port(), 0) << "banner: " << device.banner();
    std::vector<std::string> dataLines;
    for (const std::string path : {"/index.htm", "/some/other/page.htm"}) {
      SCOPED_TRACE(path);
      THttpClient client;
      client.HTTPMethod("GET", device.url(path));
      ASSERT_EQ(client.ResultCode(), 200);
      ASSERT_TRUE(client.Complete());
      const auto lines = PageLines(client.Document());
      ASSERT_GE(lines.size(), 6u);
      EXPECT_EQ(lines[4], c.formatLine);
      ExpectDataLayout(lines[5]);
      dataLines.push_back(lines[5]);
    }
    EXPECT_NE(dataLines[0], dataLines[1]) << "readings did not change";
  }
}

TEST(DemoDevice, StopsCleanlyOnTermAndInt) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TDemoDevice device({});
    ASSERT_GT(device.port(), 0) << "banner: " << device.banner();
    ::kill(static_cast<pid_t>(device.process().processId()), signal);
    ASSERT_TRUE(device.process().waitForFinished(5000));
    EXPECT_EQ(device.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(device.process().exitCode(), 0);
  }
}

TEST(DemoDevice, HelpAndBadArguments) {
  struct TCase {
    QStringList args;
    int exitCode;
  };
  const TCase cases[] = {
      {{"--help"}, 0},
      {{"--format", "y"}, 2},
      {{"--format"}, 2},
      {{"--port", "http"}, 2},
      {{"--port", "70000"}, 2},
  };
  ASSERT_TRUE(QFileInfo::exists(TAVLO_DEMO_DEVICE_PATH));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    QProcess process;
    process.start(TAVLO_DEMO_DEVICE_PATH, c.args);
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), c.exitCode);
    const QByteArray said = process.readAllStandardOutput() + process.readAllStandardError();
    EXPECT_TRUE(said.contains("Usage: demo_device")) << said.toStdString();
  }
}
