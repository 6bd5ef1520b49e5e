// The demo device as a user runs it: the built program, on a port of its own,
// fetched with the program's own HTTP client.
#include <QFileInfo>
#include <QProcess>
#include <set>
#include <csignal>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "decode/Channels.h"
#include "platform/HttpClient.h"
#include "support/DemoDevice.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

// The page's lines without their CR LF; a bare LF anywhere fails the test.
std::vector<std::string> PageLines(const std::string& page) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t lf = page.find('\n'); lf != std::string::npos; lf = page.find('\n', from)) {
    // The checks here are EXPECT because gtest's ASSERT macros return without a value and so do
    // not compile in a function that returns one. The lines are handed back even when an ending
    // was wrong.
    EXPECT_TRUE(lf > 0 && page[lf - 1] == '\r') << "line " << lines.size() + 1 << " ends in a bare LF";
    // The CR is cut off only where there is one: in "ab\r\n" the LF is at 3, so the length is 3 -
    // 0 - 1 = 2, while "ab\n" gives 2 - 0 - 0 = 2.
    lines.push_back(page.substr(from, lf - from - (lf > 0 && page[lf - 1] == '\r' ? 1 : 0)));
    from = lf + 1;
  }
  // After the loop, from stands one past the last LF. It equals the page size only if nothing
  // follows that LF.
  EXPECT_EQ(from, page.size()) << "the last line has no CR LF";
  return lines;
}

// Positions counted from 1 as the readers count them: field 0 at 5-14,
// commas at 15 and 22, ddd.dd at 16-21 and 23-28, and the temperature in
// hundredths of a degree at 9-13.
void ExpectDataLayout(const std::string& line) {
  // The last field read below ends at index 27, so 28 characters are needed. A failed ASSERT
  // leaves only this helper; the calling test goes on.
  ASSERT_GE(line.size(), 28u) << line;
  EXPECT_EQ(line[14], ',') << line;
  EXPECT_EQ(line[21], ',') << line;
  const std::regex decimal(R"(\d{3}\.\d{2})");
  EXPECT_TRUE(std::regex_match(line.substr(15, 6), decimal)) << line;
  EXPECT_TRUE(std::regex_match(line.substr(22, 6), decimal)) << line;
  // Index 8 is position 9. In "ABCD0128-22010,021.48,065.23" this cuts out "-2201", which is
  // -22.01 C.
  const std::string datum = line.substr(8, 5);
  // An ASSERT, because std::stoi below throws on text that does not start with a number.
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
    // Each case starts a device of its own, which lasts until the end of the pass, so no format
    // setting carries over to the next case.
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
    // Both entries exist at this point, since a failed ASSERT in the inner loop would have left
    // the test. The two requests differ only in their path, so differing lines show that the
    // readings moved between them.
    EXPECT_NE(dataLines[0], dataLines[1]) << "readings did not change";
  }
}

TEST(DemoDevice, StopsCleanlyOnTermAndInt) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TDemoDevice device({});
    // This has to come before the signal: processId() is 0 when no process runs, and kill with 0
    // would signal the test's own process group.
    ASSERT_GT(device.port(), 0) << "banner: " << device.banner();
    ::kill(static_cast<pid_t>(device.process().processId()), signal);
    ASSERT_TRUE(device.process().waitForFinished(5000));
    // Qt reports a process that a signal killed as CrashExit. NormalExit with code 0 therefore
    // means that the device caught the signal and ended by itself.
    EXPECT_EQ(device.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(device.process().exitCode(), 0);
  }
}

TEST(DemoDevice, HelpAndBadArguments) {
  struct TCase {
    QStringList args;
    int exitCode;
  };
  // Only a request for help exits with 0. The others exit with 2: an unknown format, options
  // lacking a value, a port that is no number or is above 65535, and --tls with a certificate but
  // no key.
  const TCase cases[] = {
      {{"--help"}, 0},
      {{"--format", "y"}, 2},
      {{"--format"}, 2},
      {{"--port", "http"}, 2},
      {{"--port", "70000"}, 2},
      {{"--tls", "cert.pem"}, 2},
      {{"--user"}, 2},
  };
  // Checked once up front, so that a program that was not built is named as the cause instead of
  // failing every case.
  ASSERT_TRUE(QFileInfo::exists(TAVLO_DEMO_DEVICE_PATH));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    QProcess process;
    process.start(TAVLO_DEMO_DEVICE_PATH, c.args);
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitCode(), c.exitCode);
    // Both streams are joined, so the usage text may come on either one.
    const QByteArray said = process.readAllStandardOutput() + process.readAllStandardError();
    EXPECT_TRUE(said.contains("Usage: demo_device")) << said.toStdString();
  }
}

// ---- The status pages ----------------------------------------------------

namespace {

// The readings of a status page as the channel readers take them, in the
// order temperature, humidity, pressure.
std::vector<double> StatusReadings(const std::string& page, const std::vector<std::string>& reads) {
  std::vector<double> values;
  for (const std::string& read : reads) {
    const TChannelReader reader(read);
    EXPECT_TRUE(reader.Valid()) << reader.Problem();
    const TChannelReading r = reader.Read(page);
    EXPECT_TRUE(r.ok) << read << ": " << r.reason << "\n" << page;
    // A failed reading becomes -1.0, which keeps the result as long as reads and each value in its
    // place. It lies below the lower bounds the drift test sets for all three readings.
    values.push_back(r.ok ? std::stod(r.value) : -1.0);
  }
  return values;
}

}  // namespace

TEST(DemoDevice, StatusPagesCarryThreeLabelledReadingsThatDrift) {
  struct TCase {
    const char* path;
    const char* contentType;
    std::vector<std::string> reads;
  };
  // The patterns want exactly one decimal and the unit right before a tag: "21.5 %<" matches,
  // "21.55 %<" does not. The JSON paths step through the member sensors, its element 0 and then
  // the reading's own member.
  const TCase cases[] = {
      {"/status.htm",
       "text/html; charset=utf-8",
       {"regex:Temperature: (-?\\d+\\.\\d) \xC2\xB0" "C<", "regex:Humidity: (\\d+\\.\\d) %<",
        "regex:Pressure: (\\d+\\.\\d) hPa<"}},
      {"/status.json", "application/json", {"json:/sensors/0/t", "json:/sensors/0/rh", "json:/sensors/0/p"}},
  };
  TDemoDevice device({});
  ASSERT_GT(device.port(), 0) << "banner: " << device.banner();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.path);
    // Whole triples are collected, and equal ones fall together. More than one entry after the
    // twelve fetches means that at least one of the three readings changed.
    std::set<std::vector<double>> seen;
    for (int i = 0; i < 12; ++i) {
      THttpClient client;
      client.HTTPMethod("GET", device.url(c.path));
      ASSERT_EQ(client.ResultCode(), 200);
      ASSERT_TRUE(client.Complete()) << client.ErrorText();
      const std::vector<double> v = StatusReadings(client.Document(), c.reads);
      // Guards the three indexes below.
      ASSERT_EQ(v.size(), 3u);
      EXPECT_GE(v[0], 0.0);
      EXPECT_LE(v[0], 999.99);
      EXPECT_GE(v[1], 0.0);
      EXPECT_LE(v[1], 100.0);
      EXPECT_GE(v[2], 950.0);
      EXPECT_LE(v[2], 1050.0);
      seen.insert(v);
    }
    EXPECT_GT(seen.size(), 1u) << "the readings never moved";
  }
  // The watched page is still served beside them.
  THttpClient client;
  client.HTTPMethod("GET", device.url("/index.htm"));
  ASSERT_EQ(client.ResultCode(), 200);
  const auto lines = PageLines(client.Document());
  ASSERT_GE(lines.size(), 6u);
  ExpectDataLayout(lines[5]);
}

TEST(DemoDevice, HttpsWithBasicAuth) {
  TempDir dir;
  std::string said;
  // One certificate and key serve both cases, so they are made before the loop; dir has to outlive
  // the devices and clients that are given its files.
  ASSERT_TRUE(MakeSelfSignedCertificate(dir.path(), said)) << said;
  const QString cert = QString::fromStdString(dir.file("cert.pem"));
  const QString key = QString::fromStdString(dir.file("key.pem"));
  struct TCase {
    const char* what;
    QStringList args;
    std::string user, password;  // what the device accepts
  };
  // The first case passes no --user, so the device has to accept its default sign-in. The second
  // has a colon in the password: Basic sign-in sends "ann:p:w d", which must be split at the first
  // colon only.
  const TCase cases[] = {
      {"the documented demo sign-in", {"--tls", cert, key}, "demo", "demo-password"},
      {"a sign-in of one's own", {"--tls", cert, key, "--user", "ann", "--password", "p:w d"}, "ann", "p:w d"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TDemoDevice device(c.args);
    ASSERT_GT(device.port(), 0) << "banner: " << device.banner();
    EXPECT_NE(device.banner().find("https://127.0.0.1:"), std::string::npos) << device.banner();
    const std::string https = "https://" + device.url("/status.json");
    struct TTry {
      std::string user, password;
      int status;
    };
    // Against the same running device: the right sign-in, a wrong password for the right user, and
    // no sign-in at all.
    const TTry tries[] = {{c.user, c.password, 200}, {c.user, c.password + "x", 401}, {"", "", 401}};
    for (const TTry& t : tries) {
      SCOPED_TRACE(t.user + "/" + t.password);
      // The client is given the device's own certificate, since no public authority vouches for a
      // self-signed one.
      THttpClient client({dir.file("cert.pem"), false, t.user, t.password});
      client.HTTPMethod("GET", https);
      // Expected for the 401 tries too: a refusal is still a full answer over a working TLS
      // connection, which tells it apart from a failed handshake.
      EXPECT_TRUE(client.Complete()) << client.ErrorText();
      EXPECT_EQ(client.ResultCode(), t.status);
      if (t.status == 200) {
        // The size always equals the number of reads, even for a failed one; a missing pressure
        // shows up through the checks inside StatusReadings.
        EXPECT_EQ(StatusReadings(client.Document(), {"json:/sensors/0/p"}).size(), 1u);
      }
    }
    // Plain http to the TLS port gets no page.
    THttpClient plain({"", false, c.user, c.password});
    plain.HTTPMethod("GET", device.url("/status.json"));
    // Either outcome will do, a broken exchange or an answer other than 200. Only a complete 200
    // fails.
    EXPECT_FALSE(plain.Complete() && plain.ResultCode() == 200);
  }
  // Sign-in without TLS, for trying it on plain http.
  TDemoDevice plain({"--user", "u", "--password", "p"});
  ASSERT_GT(plain.port(), 0) << "banner: " << plain.banner();
  for (const bool signIn : {false, true}) {
    // Default options carry no user or password, so the first pass has to be refused and the
    // second, with the same device and page, served.
    THttpClient client(signIn ? THttpOptions{"", false, "u", "p"} : THttpOptions{});
    client.HTTPMethod("GET", plain.url("/index.htm"));
    EXPECT_EQ(client.ResultCode(), signIn ? 200 : 401);
  }
}

TEST(DemoDevice, RefusesToStartWithoutAUsableCertificate) {
  TempDir dir;
  AppendToFile(dir.file("junk.pem"), "not a certificate\n");
  // First two files that do not exist, then one that exists but holds no PEM data, given as both
  // certificate and key.
  for (const QStringList& args : {QStringList{"--tls", QString::fromStdString(dir.file("missing.pem")),
                                              QString::fromStdString(dir.file("missing.key"))},
                                  QStringList{"--tls", QString::fromStdString(dir.file("junk.pem")),
                                              QString::fromStdString(dir.file("junk.pem"))}}) {
    SCOPED_TRACE(args.join(' ').toStdString());
    QProcess process;
    // Port 0 lets the system pick a free port, so a port already in use cannot be the reason for
    // the failed start.
    process.start(TAVLO_DEMO_DEVICE_PATH, QStringList{"--port", "0"} + args);
    ASSERT_TRUE(process.waitForFinished(10000));
    // The arguments are well formed, so the code is 1 and not the 2 of a bad command line.
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(process.readAllStandardError().contains("cannot use certificate"));
  }
}
