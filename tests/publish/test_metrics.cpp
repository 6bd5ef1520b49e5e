// The metrics an alert leans on, from a running program against a loopback
// device: whether the device answers, why fetches fail, and that a password
// in the watched address goes to the device and nowhere else.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <csignal>
#include <filesystem>
#include <memory>

#include "PublishFixture.h"
#include "platform/FileSystem.h"
#include "publish/Exposition.h"
#include "publish/Promtool.h"

namespace tavlo::test {
namespace {

using MetricsTest = PublishFixture;
using TEnd = TLoopbackReply::TEnd;

// Runs the program against a loopback device and reads back what it publishes over HTTP. A test
// starts a TLoopbackServer with a canned reply, puts its address into the settings, starts the
// program and lets Tick() run a fetch cycle; Get() then asks an endpoint and ParseExposition turns
// the metrics text into values that can be looked up. Settings have to be written before the
// start, and a counter is compared between a scrape before a Tick and one after it. The last test
// does the same with the built executable as a process of its own, where real time passes and the
// answers are waited for.
std::string PublishOn(int port) { return "Port=" + std::to_string(port) + "\nBind=127.0.0.1\n"; }

TEST_F(MetricsTest, DeviceUpFollowsTheDeviceGoingAndComingBack) {
  // Held by pointer so the test can destroy the server and later put another on the same port: the
  // address in the settings stays as it was, and only the device goes and comes back.
  auto device = std::make_unique<TLoopbackServer>(Ok(ValidPage()));
  const int port = device->port();
  StartPublishing(*device, PublishOn(TLoopbackServer::unusedPort()));
  ASSERT_NE(PublishPort(), 0);
  // Each call makes a new request, so up, down and back below are separate snapshots that can be
  // compared.
  const auto scrape = [&] { return ParseExposition(Get("/metrics").body); };
  // Before the first fetch nothing answered yet: 0, not absent, so an
  // alert on it holds from the start.
  EXPECT_EQ(scrape().Value("tavlo_device_up"), 0);
  EXPECT_NE(Get("/").body.find("Device: not asked yet"), std::string::npos);

  Tick();
  const TExposition up = scrape();
  EXPECT_EQ(up.Value("tavlo_device_up"), 1);
  EXPECT_EQ(up.Value("tavlo_fetch_duration_seconds_count"), 1);

  device.reset();  // unplugged
  // The clock is moved by hand, 6 s before each later cycle, so the reading after the return gets
  // a later timestamp without the test waiting for it.
  SetClock(clock.addSecs(6));
  Tick();
  const TExposition down = scrape();
  EXPECT_EQ(down.Value("tavlo_device_up"), 0);
  EXPECT_EQ(down.Value("tavlo_fetch_failures_total", {{"reason", "refused"}}), 1);
  // The timestamp stays at the last good reading while fetches fail, so its age shows how long
  // there has been no data.
  EXPECT_EQ(down.Value("tavlo_last_reading_timestamp_seconds"), up.Value("tavlo_last_reading_timestamp_seconds"));
  // A refused fetch is timed as well: one good and one failed make 2.
  EXPECT_EQ(down.Value("tavlo_fetch_duration_seconds_count"), 2);
  const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(Get("/readings.json").body)).object();
  // The default handed to toBool is true, so a key left out of the JSON fails this check instead
  // of passing as false.
  EXPECT_EQ(json["device_up"].toBool(true), false);
  EXPECT_EQ(json["fetch_failures_by_reason"].toObject()["refused"].toInt(), 1);
  EXPECT_EQ(json["last_reading_timestamp_seconds"].toDouble(), *up.Value("tavlo_last_reading_timestamp_seconds"));
  EXPECT_NE(Get("/").body.find("Device: not answering"), std::string::npos);

  device = std::make_unique<TLoopbackServer>(Ok(ValidPage()), port);  // back
  SetClock(clock.addSecs(6));
  Tick();
  const TExposition back = scrape();
  EXPECT_EQ(back.Value("tavlo_device_up"), 1);
  EXPECT_GT(*back.Value("tavlo_last_reading_timestamp_seconds"), *up.Value("tavlo_last_reading_timestamp_seconds"));
  EXPECT_NE(Get("/").body.find("Device: answering"), std::string::npos);

  // What a running program publishes passes Prometheus's own lint too.
  if (HavePromtool()) {
    // The output has to be empty besides the exit code being 0, so a mere remark from the lint
    // fails the test too.
    const TPromtool check = Promtool({"check", "metrics"}, Get("/metrics").body);
    EXPECT_EQ(check.code, 0) << check.out;
    EXPECT_EQ(check.out, "");
  }
}

// Each way a fetch fails counts once under its reason and under no other; a
// page that came whole but held no reading is "decode", and the device that
// sent it is up.
TEST_F(MetricsTest, FailuresAreCountedByReason) {
  // In force for the whole test: the two cases with TEnd::Hold leave the fetch waiting for bytes
  // that do not come, and each lasts until the program gives up.
  TStallLimit stall(300);
  const std::string body = ValidPage();
  // A good answer to cut pieces from. Its first 60 bytes on a connection held open count as
  // "timeout"; the same answer short of its last 10 bytes, not held, counts as "malformed".
  const std::string full = TLoopbackServer::response(200, body);
  const int refused = TLoopbackServer::unusedPort();
  // Several rows share a reason because different faults must end in the same label: 404 and 503
  // are both "status", and an answer without a single byte is "malformed" like a broken chunk
  // size. The too_large body is one byte past KHttpBodyLimit.
  const struct {
    const char* reason;
    TLoopbackReply reply;
    // Points the program at the port where nobody listens; the reply of that row is then not asked
    // for.
    bool refusedPort;
    // The value tavlo_device_up must have after the failure.
    bool up;
  } cases[] = {
      {"status", TLoopbackReply(TLoopbackServer::response(404, body)), false, false},
      {"status", TLoopbackReply(TLoopbackServer::response(503, "")), false, false},
      {"timeout", TLoopbackReply("", TEnd::Hold), false, false},
      {"timeout", TLoopbackReply(full.substr(0, 60), TEnd::Hold), false, false},
      {"too_large", TLoopbackReply(TLoopbackServer::response(200, std::string(KHttpBodyLimit + 1, 'x'))), false,
       false},
      {"malformed", TLoopbackReply(full.substr(0, full.size() - 10)), false, false},
      {"malformed", TLoopbackReply("Hello there\r\n\r\n" + body), false, false},
      {"malformed", TLoopbackReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + body), false,
       false},
      {"malformed", TLoopbackReply(""), false, false},
      {"refused", Ok(body), true, false},
      {"decode", Ok(PageWith(KFmtLine, "ABCD0123-22157,0x1.47,065.20")), false, true},
  };
  TLoopbackServer device(Ok(body));
  StartPublishing(device, PublishOn(TLoopbackServer::unusedPort()));
  SetDebug(true);
  const std::string host = device.url("");
  for (const auto& c : cases) {
    // Adds the first 30 bytes of the reply to the trace, as the reason alone does not tell rows
    // such as the five "malformed" ones apart.
    SCOPED_TRACE(std::string(c.reason) + " " + (c.reply.pieces.empty() ? "" : c.reply.pieces[0].substr(0, 30)));
    // Each case begins with a good fetch, so the device is up and a 0 afterwards comes from this
    // case. The address is set again too, since the "refused" row leaves another one in the field
    // and "decode" comes after it.
    device.setReply(Ok(body));
    F().eLoadFromIPAddr->SetText(host);
    Tick();
    const TExposition before = ParseExposition(Get("/metrics").body);
    ASSERT_EQ(before.Value("tavlo_device_up"), 1);

    device.setReply(c.reply);
    if (c.refusedPort) F().eLoadFromIPAddr->SetText("127.0.0.1:" + std::to_string(refused));
    boxes.clear();
    Tick();
    const TExposition after = ParseExposition(Get("/metrics").body);
    // The counters run on through the loop, so the difference is checked, not the value: at the
    // 503 row "status" goes from 1 to 2, which is 1 more. Reasons that have not occurred yet must
    // be published as 0, because their values are read here as well.
    for (TFetchFailure r : KFetchFailures) {
      const TLabels reason{{"reason", FetchFailureName(r)}};
      EXPECT_EQ(*after.Value("tavlo_fetch_failures_total", reason) - *before.Value("tavlo_fetch_failures_total", reason),
                FetchFailureName(r) == std::string(c.reason) ? 1 : 0)
          << FetchFailureName(r);
    }
    EXPECT_EQ(after.Value("tavlo_device_up"), c.up ? 1 : 0);
  }
}

// A Metric n name is the channel's metric; one Prometheus would refuse is
// said once at start, with its key, and the unit's name is used instead.
TEST_F(MetricsTest, ChosenMetricNamesAreUsedOrSaidAtStart) {
  TLoopbackServer device(Ok("{\"t\":21.4,\"rh\":65.3,\"p\":1013.2}\r\n"));
  // Channel 1 has no Metric key, channel 3 a valid one and channel 4 one with a space in it. The
  // degree sign and the C are separate literals because C is a hex digit and would be taken into
  // the \xB0 escape.
  WriteSettings("[MainElements]\nIPAddr=" + device.url("") + "\nPage=index.htm\nHowOftenCrudeControl=1\n[Publish]\n" +
                PublishOn(TLoopbackServer::unusedPort()) +
                "[Channels]\nRead 1=json:/t\nName 1=Inside\nUnit 1=\xC2\xB0" "C\n"
                "Read 3=json:/rh\nName 3=Humidity\nUnit 3=%\nMetric 3=room_humidity_percent\n"
                "Read 4=json:/p\nName 4=Pressure\nUnit 4=hPa\nMetric 4=air pressure\n");
  Start();
  ASSERT_NE(PublishPort(), 0);
  // Exactly one line: the good name of channel 3 is taken without a word, and so is channel 1
  // having none.
  ASSERT_EQ(LogPane().size(), 1u);
  EXPECT_NE(LogPane()[0].find("[Channels] Metric 4: \"air pressure\" is not a metric name"), std::string::npos)
      << LogPane()[0];
  EXPECT_NE(LogPane()[0].find("published as tavlo_reading_pascals"), std::string::npos) << LogPane()[0];
  Tick();
  const TExposition m = ParseExposition(Get("/metrics").body);
  EXPECT_EQ(m.Value("tavlo_reading_celsius", {{"channel", "1"}, {"name", "Inside"}}), 21.4);
  // Under a chosen name the value stays as the page gave it, 65.3 and not 0.653.
  EXPECT_EQ(m.Value("room_humidity_percent", {{"channel", "3"}, {"name", "Humidity"}}), 65.3);
  // Under the unit's name the value is converted to the base unit: 1013.2 hPa times 100 is 101320
  // Pa.
  EXPECT_EQ(m.Value("tavlo_reading_pascals", {{"channel", "4"}, {"name", "Pressure"}}), 101320);
  // Channel 3, the only one in percent, is published under its chosen name alone and not a second
  // time as a ratio.
  EXPECT_EQ(m.Family("tavlo_reading_ratio"), nullptr);
  // A cycle has run since the start and the bad name was not said again.
  EXPECT_EQ(LogPane().size(), 1u);
}

// Every file of the working folder, read whole.
std::vector<std::pair<std::string, std::string>> FilesUnder(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  // Goes into subfolders as well; entries that are not regular files are passed over.
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.emplace_back(e.path().string(), ReadFileBytes(e.path().string()));
  return out;
}

// The device refuses the sign-in: every message about it names the address,
// with the user but without the password.
TEST_F(MetricsTest, APasswordInTheAddressGoesToTheDeviceAndNowhereElse) {
  TLoopbackServer device(TLoopbackReply(TLoopbackServer::response(401, "who?", "WWW-Authenticate: Basic\r\n")));
  const std::string address = "user:secret@" + device.url("");
  WriteSettings("[MainElements]\nIPAddr=" + address + "\nPage=index.htm\nHowOftenCrudeControl=1\n[Publish]\n" +
                PublishOn(TLoopbackServer::unusedPort()));
  Start();
  ASSERT_NE(PublishPort(), 0);
  // The address is known from the settings at the start, so a page could give the password away
  // before the device was ever asked.
  for (const char* path : {"/", "/metrics", "/readings.json"})
    EXPECT_EQ(Get(path).body.find("secret"), std::string::npos) << path << " before the first fetch";
  Tick();
  Tick();
  // Two requests are needed for the checks below: one that meets the 401 and one that answers it.
  ASSERT_GE(device.requests().size(), 2u);
  // The password signed in, "user:secret" in base 64, once the device's
  // 401 asked for Basic: never ahead of it.
  EXPECT_EQ(device.requests()[0].find("Authorization"), std::string::npos) << device.requests()[0];
  EXPECT_NE(device.requests()[1].find("Authorization: Basic dXNlcjpzZWNyZXQ="), std::string::npos)
      << device.requests()[1];

  const std::string shown = "user@" + device.url("/index.htm");
  ASSERT_FALSE(LogPane().empty());
  // The whole line is compared, time included, which works because the fixture's clock stands at a
  // set time.
  EXPECT_EQ(LogPane()[0], "2026-12-14 13:05:00 Could not fetch " + shown + ": status 401");
  for (const std::string& line : LogPane()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  for (const char* path : {"/", "/metrics", "/readings.json"}) {
    const std::string answer = Get(path).body;
    EXPECT_EQ(answer.find("secret"), std::string::npos) << path;
    // An empty answer would hold no password either; finding the shortened address proves that the
    // page does name the device.
    EXPECT_NE(answer.find(shown), std::string::npos) << path;
  }
  EXPECT_EQ(ParseExposition(Get("/metrics").body)
                .Value("tavlo_info", {{"url", shown}, {"version", TAVLO_VERSION}}),
            1);
  // Closed before the files are read, so what the program writes on its way out is searched too.
  CloseMain();
  const auto files = FilesUnder(workDir.path());
  ASSERT_FALSE(files.empty());
  for (const auto& [path, bytes] : files) EXPECT_EQ(bytes.find("secret"), std::string::npos) << path;
  // Shows that the failure did reach the error log, so the search above had something to find.
  EXPECT_NE(Read(WorkFile("ErrLgTavlo.txt")).find(shown), std::string::npos);
}

// The same with the program itself, headless: what it says on stderr (the
// service's journal) holds no password either.
TEST(MetricsProgram, APasswordInTheAddressReachesNoStderrFileOrEndpoint) {
  // Two folders on purpose: the settings file beside the executable has to hold the password,
  // while the working folder, which is searched at the end, must not.
  TempDir exeDir, workDir;
  TLoopbackServer device(TLoopbackReply(TLoopbackServer::response(401, "who?", "WWW-Authenticate: Basic\r\n")));
  const int publish = TLoopbackServer::unusedPort();
  const QString exe = QString::fromStdString(exeDir.file("tavlo"));
  ASSERT_TRUE(QFile::copy(TAVLO_EXE_PATH, exe));
  QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner);
  WriteFileAtomically(exeDir.file("Tavloini.txt"), "[MainElements]\nIPAddr=http://user:secret@" + device.url("") +
                                                       "\nPage=index.htm\nHowOftenCrudeControl=1\n[Publish]\n" +
                                                       PublishOn(publish));
  QProcess p;
  p.setProgram(exe);
  p.setArguments({"--headless"});
  p.setWorkingDirectory(QString::fromStdString(workDir.path()));
  // The test's own environment with Qt's offscreen platform added, so no display is needed.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  p.setProcessEnvironment(env);
  p.start();
  ASSERT_TRUE(p.waitForStarted(30000));
  // Two fetches refused, the second one's cycle ended and written out.
  QElapsedTimer waited;
  // A time limit for the loop below: if two requests have not come within 30 s it ends, and the
  // check after it fails with the program's stderr as the message.
  waited.start();
  while (device.requests().size() < 2 && waited.elapsed() < 30000) QTest::qWait(50);
  ASSERT_GE(device.requests().size(), 2u) << p.readAllStandardError().toStdString();
  QTest::qWait(500);
  std::vector<std::string> answers;
  // The endpoints have to be asked while the process still runs; the answers are kept and checked
  // after it has ended.
  for (const char* path : {"/", "/metrics", "/readings.json"}) answers.push_back(Get(publish, path).body);
  ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
  // Output and files are read only after the process is gone, so nothing can be added to them
  // after the search.
  ASSERT_TRUE(p.waitForFinished(30000));
  // Both streams are searched, so a message moved from stderr to stdout stays covered.
  const std::string err = p.readAllStandardError().toStdString() + p.readAllStandardOutput().toStdString();

  const std::string shown = "http://user@" + device.url("/index.htm");
  for (const std::string& answer : answers) {
    EXPECT_EQ(answer.find("secret"), std::string::npos) << answer;
    EXPECT_NE(answer.find(shown), std::string::npos) << answer;
  }
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  const auto files = FilesUnder(workDir.path());
  for (const auto& [path, bytes] : files) EXPECT_EQ(bytes.find("secret"), std::string::npos) << path;
  EXPECT_NE(ReadFileBytes(workDir.file("ErrLgTavlo.txt")).find("Could not fetch " + shown + ": status 401"),
            std::string::npos);
}

}  // namespace
}  // namespace tavlo::test
