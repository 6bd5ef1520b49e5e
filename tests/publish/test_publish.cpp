// The published endpoints of a running program: real cycles against a
// loopback device, real requests over 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDateTime>
#include <QLocale>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/TestSeams.h"
#include "PublishFixture.h"
#include "platform/ErrorReport.h"
#include "publish/Exposition.h"

namespace tavlo::test {
namespace {

using PublishTest = PublishFixture;
using namespace std::string_literals;

std::string Settings(int port) { return "Port=" + std::to_string(port) + "\nBind=127.0.0.1\n"; }

TEST_F(PublishTest, MetricsFollowRealCyclesAndCountersOnlyRise) {
  TLoopbackServer device(Ok(ValidPage()));
  StartPublishing(device, Settings(TLoopbackServer::unusedPort()));
  ASSERT_NE(PublishPort(), 0);
  const int64_t errorsAtStart = F().stats.errors;

  auto scrape = [&] {
    const THttpReply r = Get("/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    return ParseExposition(r.body);
  };

  const TExposition before = scrape();
  for (const char* name : {"tavlo_datum", "tavlo_reading_celsius", "tavlo_field_tenths"})
    EXPECT_EQ(before.Family(name), nullptr) << name;
  // There from the start, for the rule that a device never answered.
  EXPECT_EQ(before.Value("tavlo_last_reading_timestamp_seconds"), 0);
  EXPECT_EQ(before.Value("tavlo_cycles_total"), 0);
  EXPECT_EQ(before.Value("tavlo_build_info", {{"version", TAVLO_VERSION}}), 1);

  Tick();
  const TExposition one = scrape();
  EXPECT_EQ(one.Value("tavlo_datum", {{"channel", "1"}}), -2215);
  EXPECT_EQ(one.Value("tavlo_reading_celsius", {{"channel", "1"}}), -22.15);
  EXPECT_EQ(one.Value("tavlo_field_tenths", {{"field", "1"}}), 214);
  EXPECT_EQ(one.Value("tavlo_field_tenths", {{"field", "2"}}), 652);
  EXPECT_EQ(one.Value("tavlo_last_reading_timestamp_seconds"), clock.toMSecsSinceEpoch() / 1000.0);
  EXPECT_EQ(one.Value("tavlo_cycles_total"), 1);
  EXPECT_EQ(one.Value("tavlo_fetches_total"), 1);
  EXPECT_EQ(one.Value("tavlo_fetch_failures_total", {{"reason", "status"}}), 0);
  EXPECT_EQ(one.Value("tavlo_device_up"), 1);
  EXPECT_EQ(one.Value("tavlo_records_pending"), 1);
  EXPECT_EQ(one.Value("tavlo_records_logged_total"), 0);

  // A failing device: fetches fail, the last reading stays as it was.
  device.setReply(TLoopbackReply(TLoopbackServer::response(500, "down")));
  SetClock(clock.addSecs(6));
  Tick();
  Tick();
  const TExposition failing = scrape();
  EXPECT_EQ(failing.Value("tavlo_fetch_failures_total", {{"reason", "status"}}), 2);
  EXPECT_EQ(failing.Value("tavlo_device_up"), 0);
  EXPECT_EQ(failing.Value("tavlo_fetches_total"), 3);
  EXPECT_EQ(failing.Value("tavlo_datum", {{"channel", "1"}}), -2215);
  EXPECT_EQ(failing.Value("tavlo_last_reading_timestamp_seconds"), one.Value("tavlo_last_reading_timestamp_seconds"));

  // A field that is not a number: the cycle ends in an error, nothing is
  // recorded, and the error is counted, after the two failed fetches.
  device.setReply(Ok(PageWith(KFmtLine, "ABCD0123-22157,0x1.47,065.20")));
  Tick();
  const TExposition broken = scrape();
  EXPECT_EQ(broken.Value("tavlo_errors_total"), static_cast<double>(errorsAtStart + 3));
  EXPECT_EQ(broken.Value("tavlo_records_pending"), 1);
  EXPECT_EQ(broken.Value("tavlo_cycles_total"), 3);

  // Good again until the harvest pane is flushed into the data log: the
  // first flush comes with the 14th record line.
  device.setReply(Ok(ValidPage()));
  TExposition last = broken;
  for (int i = 0; i < 13; ++i) {
    Tick();
    const TExposition now = scrape();
    for (const auto& f : now.families) {
      if (f.type != "counter") continue;
      for (const auto& s : f.samples) EXPECT_GE(s.value, *last.Value(s.name, s.labels)) << s.name;
    }
    last = now;
  }
  EXPECT_EQ(last.Value("tavlo_records_logged_total"), 14);
  EXPECT_EQ(last.Value("tavlo_records_pending"), 0);
  // The count agrees with the record lines the data log holds.
  const std::string log = Read(WorkFile("DtLgTavlo.txt"));
  int records = 0;
  for (size_t at = log.find(",1,-2215,"); at != std::string::npos; at = log.find(",1,-2215,", at + 1)) ++records;
  EXPECT_EQ(records, 14);
}

TEST_F(PublishTest, JsonTellsTheSameNumbersAsTheMetrics) {
  TLoopbackServer device(Ok(ValidPage()));
  StartPublishing(device, Settings(TLoopbackServer::unusedPort()));
  Tick();
  const TExposition m = ParseExposition(Get("/metrics").body);
  const THttpReply j = Get("/readings.json");
  EXPECT_EQ(j.status, 200);
  EXPECT_EQ(j.Header("content-type"), "application/json");
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(j.body)).object();
  EXPECT_EQ(o["cycles_total"].toDouble(), m.Value("tavlo_cycles_total"));
  EXPECT_EQ(o["fetches_total"].toDouble(), m.Value("tavlo_fetches_total"));
  EXPECT_EQ(o["records_pending"].toDouble(), m.Value("tavlo_records_pending"));
  const QJsonObject r = o["reading"].toObject();
  EXPECT_EQ(r["timestamp_seconds"].toDouble(), m.Value("tavlo_last_reading_timestamp_seconds"));
  EXPECT_EQ(r["channels"].toArray()[0].toObject()["value"].toDouble(),
            m.Value("tavlo_reading_celsius", {{"channel", "1"}}));
  EXPECT_EQ(o["watched_url"].toString().toStdString(), device.url("/index.htm"));
}

// Named channels read by a running program: each is a series of its own
// beside channel 1's, and the sign-in's password is in no answer.
TEST_F(PublishTest, NamedChannelsArePublishedByNameAndUnit) {
  TLoopbackServer device(
      Ok("{\"sensors\":[{\"t\":21.4,\"rh\":65.3,\"p\":1013.2}]}\r\n\r\n\r\n\r\n" + KFmtLine + "\r\n" + KDataLine + "\r\n"));
  WriteSettings("[MainElements]\nIPAddr=" + device.url("") + "\nPage=index.htm\nHowOftenCrudeControl=1\n[Publish]\n" +
                Settings(TLoopbackServer::unusedPort()) +
                "[Channels]\nRead 2=regex:\"t\":([-0-9.]+)\nName 2=Temperature\nUnit 2=\xC2\xB0" "C\n"
                "Read 3=regex:\"rh\":([0-9.]+)\nName 3=Humidity\nUnit 3=%\n"
                "Read 4=regex:\"p\":([0-9.]+)\nName 4=Pressure\nUnit 4=hPa\n"
                "[Device]\nUser=ann\nPassword=never-shown-9\n");
  Start();
  ASSERT_NE(PublishPort(), 0);
  Tick();
  const TExposition m = ParseExposition(Get("/metrics").body);
  EXPECT_EQ(m.Value("tavlo_reading_celsius", {{"channel", "1"}}), -22.15);
  EXPECT_EQ(m.Value("tavlo_reading_celsius", {{"channel", "2"}, {"name", "Temperature"}}), 21.4);
  EXPECT_EQ(m.Value("tavlo_reading_ratio", {{"channel", "3"}, {"name", "Humidity"}}), 0.653);
  EXPECT_EQ(m.Value("tavlo_reading_pascals", {{"channel", "4"}, {"name", "Pressure"}}), 101320);
  EXPECT_EQ(m.Value("tavlo_records_pending"), 4);
  const QJsonArray channels =
      QJsonDocument::fromJson(QByteArray::fromStdString(Get("/readings.json").body))["reading"]["channels"].toArray();
  ASSERT_EQ(channels.size(), 4);
  EXPECT_EQ(channels[1].toObject()["unit"].toString(), QString::fromUtf8("\xC2\xB0" "C"));
  EXPECT_EQ(channels[2].toObject()["name"].toString(), "Humidity");
  const std::string page = Get("/").body;
  EXPECT_NE(page.find("<th>Humidity</th><td class=\"v\">65.3 %</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<th>Temperature</th><td class=\"v\">21.4 &#176;C</td>"), std::string::npos) << page;
  for (const char* path : {"/", "/metrics", "/readings.json"})
    EXPECT_EQ(Get(path).body.find("never-shown-9"), std::string::npos) << path;
}

TEST_F(PublishTest, ThePageEscapesWhatTheDeviceAndTheSettingsSay) {
  const std::string hostile = "<script>alert(\"x\")</script>'&";
  TLoopbackServer device(Ok(PageWith(KFmtLine + hostile, KDataLine + hostile)));
  WriteSettings("[MainElements]\nIPAddr=" + device.url("") + "\nPage=index.htm?" + hostile +
                "\nHowOftenCrudeControl=1\n[Publish]\n" + Settings(TLoopbackServer::unusedPort()));
  Start();
  Tick();
  // The log pane shows device lines (a failed fetch, an error); the page
  // shows the newest of them.
  F().Say(TTavloF1::TSayKind::Error, Raw()[5]);
  F().Say(TTavloF1::TSayKind::Error, Raw()[4]);
  const THttpReply page = Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body.find("<script"), std::string::npos);
  EXPECT_EQ(page.body.find("alert(\""), std::string::npos);
  const std::string escaped = "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&#39;&amp;";
  EXPECT_NE(page.body.find("index.htm?" + escaped + "</code>"), std::string::npos);  // the setting
  EXPECT_NE(page.body.find("065.20" + escaped + "\n"), std::string::npos);           // the data line
  EXPECT_NE(page.body.find("--&gt;" + escaped + "\n"), std::string::npos);           // the format line
  EXPECT_NE(page.body.find("-22.15 &deg;C"), std::string::npos);
}

TEST_F(PublishTest, TheChartHasTheGraphWindowsPixels) {
  TLoopbackServer device(Ok(ValidPage()));
  StartPublishing(device, Settings(TLoopbackServer::unusedPort()));
  SetDebug(true);  // every cycle scrolls, so the points spread over columns
  for (int i = 0; i < 5; ++i) Tick();
  const THttpReply r = Get("/chart.png");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "image/png");
  const QImage png = QImage::fromData(QByteArray::fromStdString(r.body), "PNG");
  const QImage& shown = G().imGraph->Picture();
  ASSERT_EQ(png.size(), QSize(700, 200));
  ASSERT_EQ(shown.size(), QSize(700, 200));
  int coloured = 0;
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 700; ++x) {
      ASSERT_EQ(png.pixel(x, y) & 0xFFFFFF, shown.pixel(x, y) & 0xFFFFFF) << x << "," << y;
      if ((shown.pixel(x, y) & 0xFFFFFF) != 0xFFFFFF) ++coloured;
    }
  EXPECT_GT(coloured, 0);  // the comparison is not between two blank pictures

  Tick();  // a new point: the next chart shows it
  const QImage later = QImage::fromData(QByteArray::fromStdString(Get("/chart.png").body), "PNG");
  EXPECT_EQ(later.convertToFormat(QImage::Format_RGB32), G().imGraph->Picture().convertToFormat(QImage::Format_RGB32));
  EXPECT_NE(later.convertToFormat(QImage::Format_RGB32), png.convertToFormat(QImage::Format_RGB32));
}

TEST_F(PublishTest, OnlyGetAndHeadOfKnownPathsAreServed) {
  SetPublishConnectionLimitMsForTests(500);  // for the head that never comes
  TLoopbackServer device(Ok(ValidPage()));
  StartPublishing(device, Settings(TLoopbackServer::unusedPort()));
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
      {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", 200},
      {"GET /readings.json HTTP/1.1\r\n\r\n", 200},
      {"GET /chart.png HTTP/1.1\r\n\r\n", 200},
      {"GET /nope HTTP/1.1\r\n\r\n", 404},
      {"GET /Tavloini.txt HTTP/1.1\r\n\r\n", 404},
      {"GET /../Tavloini.txt HTTP/1.1\r\n\r\n", 404},
      {"GET /%6Detrics HTTP/1.1\r\n\r\n", 200},
      {"GET /%00 HTTP/1.1\r\n\r\n", 404},
      {"GET /metrics%0A HTTP/1.1\r\n\r\n", 400},
      {"GET /metrics/ HTTP/1.1\r\n\r\n", 404},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405},
      {"PUT / HTTP/1.1\r\n\r\n", 405},
      {"DELETE /metrics HTTP/1.1\r\n\r\n", 405},
      {"OPTIONS / HTTP/1.1\r\n\r\n", 405},
      {"BREW /pot HTTP/1.1\r\n\r\n", 405},
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 400},
      // One request per connection: the first is answered, the rest dropped.
      {"GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", 200},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n", 400},
      {"get / HTTP/1.1\r\n\r\n", 400},
      {"GET noslash HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Name: 1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: \x01\r\n\r\n", 400},
      // Line ends as clients write them, and empty lines before the request.
      {"GET / HTTP/1.1\nHost: localhost\nUser-Agent: a b\n\n", 200},
      {"\r\nGET / HTTP/1.1\r\nHost: localhost\r\nAccept:\r\nX-Tab:\t1\t\r\n\r\n", 200},
      // Folded lines (obs-fold) and NULs could make a head mean one thing
      // here and another to a proxy in front: refused before the Host check.
      {"GET / HTTP/1.1\r\nHost: localhost\r\n Host: evil.example\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n\tx\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n evil\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX-A: 1\r\n Host: evil.example\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n Host: evil.example\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX-A: 1\r\n \r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: identity\r\n ,chunked\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\n 5\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nConnection: x\r\n\tUpgrade\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: local\0evil.example\r\n\r\n"s, 400},
      {"GET / HTTP/1.1\r\nHost: localhost\0\r\nX-A: 1\r\n\r\n"s, 400},
      {"GET / HTTP/1.1\r\nHost: localhost\0\r\n\r\n"s, 400},
      // Empty lines before a request line are allowed to come: the head
      // that never follows is dropped at the time limit, unanswered.
      {"\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    const THttpReply r = Exchange(PublishPort(), c.request);
    EXPECT_EQ(r.status, c.status) << c.request;
    if (c.status == 0) {
      EXPECT_TRUE(r.raw.empty()) << c.request;
      continue;
    }
    EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size())) << c.request;
    size_t answers = 0;
    for (size_t at = r.raw.find("HTTP/1."); at != std::string::npos; at = r.raw.find("HTTP/1.", at + 1)) ++answers;
    EXPECT_EQ(answers, 1u) << c.request;
    if (c.status == 405) {
      EXPECT_EQ(r.Header("allow"), "GET, HEAD") << c.request;
    }
  }
  for (const char* path : {"/", "/metrics", "/readings.json", "/chart.png", "/nope"}) {
    const THttpReply get = Get(path), head = Get(path, "HEAD");
    EXPECT_EQ(head.status, get.status) << path;
    EXPECT_TRUE(head.body.empty()) << path;
    EXPECT_EQ(head.Header("content-length"), std::to_string(get.body.size())) << path;
    EXPECT_EQ(head.Header("content-type"), get.Header("content-type")) << path;
  }
}

TEST_F(PublishTest, PublishingOffListensNowhere) {
  TLoopbackServer device(Ok(ValidPage()));
  const std::set<int> before = ListeningPortsOfThisProcess();
  const int port = TLoopbackServer::unusedPort();
  const struct {
    const char* name;
    std::string settings;
    bool listens;
  } cases[] = {
      {"no section", "", false},
      {"port 0", "Port=0\n", false},
      {"only a bind address", "Bind=127.0.0.1\n", false},
      {"a port", Settings(port), true},  // the check itself can see a listener
      {"a port, no bind address", "Port=" + std::to_string(port) + "\n", true},
  };
  for (const auto& c : cases) {
    WriteSettings("[MainElements]\nIPAddr=" + device.url("") + "\n" +
                  (c.settings.empty() ? std::string() : "[Publish]\n" + c.settings));
    Start();
    Tick();
    const std::set<int> now = ListeningPortsOfThisProcess();
    EXPECT_EQ(now.count(port) == 1, c.listens) << c.name;
    if (!c.listens) {
      EXPECT_EQ(now, before) << c.name;
    }
    EXPECT_EQ(F().publishServer != nullptr, c.listens) << c.name;
    if (c.listens) {
      // This computer only, unless the settings say otherwise.
      EXPECT_EQ(ListeningAddressesOfThisProcess().count("127.0.0.1:" + std::to_string(port)), 1u) << c.name;
    }
    DestroyTavloForms();
    EXPECT_EQ(ListeningPortsOfThisProcess(), before) << c.name << ": closing leaves nothing listening";
  }
  EXPECT_TRUE(boxes.empty());
}

TEST_F(PublishTest, BadSettingsGetAMessageAndLeavePublishingOff) {
  TLoopbackServer device(Ok(ValidPage()));
  const std::string port = std::to_string(TLoopbackServer::unusedPort());
  const struct {
    std::string section;
    const char* message;
  } cases[] = {
      {"Port=abc\n", "[Publish] Port: \"abc\""},
      {"Port=\n", "[Publish] Port: \"\""},
      {"Port=-1\n", "[Publish] Port: \"-1\""},
      {"Port=65536\n", "[Publish] Port: \"65536\""},
      {"Port=80x\n", "[Publish] Port: \"80x\""},
      {"Port=" + port + "\nBind=localhost\n", "[Publish] Bind: \"localhost\""},
      {"Port=" + port + "\nBind=300.1.1.1\n", "[Publish] Bind: \"300.1.1.1\""},
      {"Port=" + port + "\nBind=\n", "[Publish] Bind: \"\""},
      // Shorthands some readers take for an address and others not.
      {"Port=" + port + "\nBind=0\n", "[Publish] Bind: \"0\""},
      {"Port=" + port + "\nBind=127.1\n", "[Publish] Bind: \"127.1\""},
      {"Port=" + port + "\nBind=2130706433\n", "[Publish] Bind: \"2130706433\""},
      {"Port=" + port + "\nBind=0x7f.1\n", "[Publish] Bind: \"0x7f.1\""},
      {"Port=" + port + "\nBind=127.000.000.001\n", "[Publish] Bind: \"127.000.000.001\""},
      {"Port=" + port + "\nBind=[::1]\n", "[Publish] Bind: \"[::1]\""},
      {"Port=" + port + "\nHosts=tavlo.lan, evil/x\n", "[Publish] Hosts: \"tavlo.lan, evil/x\""},
  };
  for (const auto& c : cases) {
    boxes.clear();
    const std::string settings = "[MainElements]\nIPAddr=" + device.url("") + "\n[Publish]\n" + c.section;
    WriteSettings(settings);
    Start();
    Tick();
    ASSERT_EQ(boxes.size(), 1u) << c.section;
    EXPECT_NE(boxes[0].find(c.message), std::string::npos) << boxes[0];
    EXPECT_NE(boxes[0].find("Publishing is off."), std::string::npos) << boxes[0];
    EXPECT_EQ(F().publishServer, nullptr) << c.section;
    EXPECT_EQ(F().liCycles, 1) << c.section;
    // Read, never written: the section stays exactly as the user wrote it.
    CloseMain();
    const std::string after = Read(ExeFile(KIniFileName));
    const std::string firstKey = c.section.substr(0, c.section.find('\n'));
    EXPECT_NE(after.find("[Publish]\r\n" + firstKey + "\r\n"), std::string::npos) << after;
    DestroyTavloForms();
  }
}

TEST_F(PublishTest, AFileTavloCreatesHasNoPublishSection) {
  Start();
  CloseMain();
  EXPECT_EQ(Read(ExeFile(KIniFileName)).find("Publish"), std::string::npos);
}

// Said once on the error road, in the log pane and the error log, with no
// box: logging goes on as if publishing had never been asked for.
TEST_F(PublishTest, APortInUseIsReportedOnceAndTavloRunsOn) {
  TLoopbackServer device(Ok(ValidPage()));
  TLoopbackServer taken(Ok("someone else"));
  StartPublishing(device, Settings(taken.port()));
  EXPECT_TRUE(boxes.empty());
  ASSERT_EQ(F().meLog->Count(), 1);
  EXPECT_NE(F().meLog->Get(0).find("Publishing is off: Tavlo cannot listen on 127.0.0.1 port " +
                                   std::to_string(taken.port())),
            std::string::npos)
      << F().meLog->Get(0);
  EXPECT_EQ(F().publishServer, nullptr);
  EXPECT_EQ(F().stats.errors, 1);
  Tick();
  Tick();
  EXPECT_EQ(F().liCycles, 2);
  EXPECT_EQ(Harvest().size(), 16u + 2u);
  EXPECT_TRUE(boxes.empty());
  EXPECT_NE(Read(WorkFile(KErrLogFileName)).find("Publishing is off"), std::string::npos);
}

// Opens connections from another thread and keeps them, saying nothing or
// only part of a head, until told to stop. They come from 127.0.0.2: a
// client that shares the flood's address shares its per-address limit too.
class TFlood {
public:
  TFlood(int port, int count) {
    thread_ = std::thread([this, port, count] {
      for (int i = 0; i < count && !stop_; ++i) {
        const int fd = ConnectTo("127.0.0.1", port, false, "127.0.0.2");
        if (fd < 0) break;
        fds_.push_back(fd);
        ++opened_;
      }
      // Half of them start a head and never finish it.
      for (size_t i = 0; i < fds_.size(); i += 2) ::send(fds_[i], "GET /metrics HT", 15, MSG_NOSIGNAL);
      done_ = true;
    });
  }
  ~TFlood() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  bool Done() const { return done_; }
  int Opened() const { return opened_; }

private:
  std::thread thread_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<int> opened_{0};
};

TEST_F(PublishTest, AFloodOfIdleConnectionsIsHeldToTheLimitAndDropped) {
  SetPublishConnectionLimitMsForTests(300);
  TLoopbackServer device(Ok(ValidPage()));
  StartPublishing(device, Settings(TLoopbackServer::unusedPort()));
  {
    TFlood flood(PublishPort(), 1000);
    // The sockets the server holds, counted by the kernel, not by the server.
    int mostHeld = 0;
    ASSERT_TRUE(PumpUntil([&] {
      mostHeld = std::max(mostHeld, ConnectionsHeldOn(PublishPort()));
      return flood.Done();
    }, 20000));
    EXPECT_EQ(flood.Opened(), 1000);
    EXPECT_LE(mostHeld, F().publishServer->Places());
    // Cycles go on while the flood waits.
    Tick();
    PumpUntil([] { return false; }, 1000);
    Tick();
    EXPECT_EQ(F().liCycles, 2);
    EXPECT_LE(F().publishServer->PeakConnections(), F().publishServer->Places());
    EXPECT_GE(F().publishServer->PeakConnections(), 1);
  }
  // Once the flood is gone, everything it held is given back and a scrape is
  // answered as before.
  EXPECT_TRUE(PumpUntil([&] { return F().publishServer->OpenConnections() == 0; }, 10000));
  const auto asked = std::chrono::steady_clock::now();
  const THttpReply r = Get("/metrics");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ParseExposition(r.body).Value("tavlo_cycles_total"), 2);
  EXPECT_LE(F().publishServer->PeakConnections(), F().publishServer->Places());
}

TEST_F(PublishTest, ASlowOrEndlessHeadIsCutOff) {
  SetPublishConnectionLimitMsForTests(300);
  TLoopbackServer device(Ok(ValidPage()));
  StartPublishing(device, Settings(TLoopbackServer::unusedPort()));
  // A head that never ends is refused once it fills the connection's memory.
  const std::string endless = "GET / HTTP/1.1\r\nX-Fill: " + std::string(KPublishConnectionMemory, 'a');
  const THttpReply big = Exchange(PublishPort(), endless);
  // The answer may be lost to the reset that closing on unread bytes sends.
  EXPECT_TRUE(big.status == 431 || big.raw.empty()) << big.raw.substr(0, 80);
  // A long head within that is answered as any other.
  const THttpReply longHead = Exchange(
      PublishPort(), "GET /metrics HTTP/1.1\r\nX-Fill: " + std::string(KPublishMaxRequestBytes, 'a') + "\r\n\r\n");
  EXPECT_EQ(longHead.status, 200) << longHead.raw.substr(0, 80);
  // A head that stops half way is dropped at the time limit, unanswered.
  const auto start = std::chrono::steady_clock::now();
  const THttpReply slow = Exchange(PublishPort(), "GET /metrics HTTP/1.1\r\nHost: x", 4000);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(slow.raw.empty());
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  EXPECT_TRUE(PumpUntil([&] { return F().publishServer->OpenConnections() == 0; }, 3000));
  EXPECT_EQ(Get("/metrics").status, 200);
}

// Sends a head one byte every 50 ms from `from`, never finishing it, and
// notes when the server ended the connection.
class TTrickle {
public:
  TTrickle(int port, const std::string& from) {
    thread_ = std::thread([this, port, from] {
      const int fd = ConnectTo("127.0.0.1", port, true, from);
      const std::string head = "GET /metrics HTTP/1.1\r\nX-Slow: " + std::string(4000, 'a');
      const auto start = std::chrono::steady_clock::now();
      for (size_t i = 0; fd >= 0 && i < head.size() && !stop_; ++i) {
        if (::send(fd, head.data() + i, 1, MSG_NOSIGNAL) != 1) break;
        char c;
        if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) break;  // closed by the server
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      lastedMs_ = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start).count());
      if (fd >= 0) ::close(fd);
      done_ = true;
    });
  }
  ~TTrickle() {
    stop_ = true;
    thread_.join();
  }
  bool Done() const { return done_; }
  int LastedMs() const { return lastedMs_; }

private:
  std::thread thread_;
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<int> lastedMs_{0};
};

TEST_F(PublishTest, SlowHeadsFromOneAddressNeitherHoldTheServerNorOutliveTheHeadLimit) {
  // A client that sends a byte now and then is never idle for long: only a
  // limit counted from the connection's start ends it.
  SetPublishConnectionLimitMsForTests(1000);
  TLoopbackServer device(Ok(ValidPage()));
  StartPublishing(device, Settings(TLoopbackServer::unusedPort()));
  std::vector<std::unique_ptr<TTrickle>> slow;
  for (int i = 0; i < 48; ++i) slow.push_back(std::make_unique<TTrickle>(PublishPort(), "127.0.0.2"));
  PumpUntil([] { return false; }, 200);
  // A scrape from another address is answered while they trickle.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Get("/metrics").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  ASSERT_TRUE(PumpUntil([&] {
    return std::all_of(slow.begin(), slow.end(), [](const auto& t) { return t->Done(); });
  }, 10000));
  for (const auto& t : slow) EXPECT_LT(t->LastedMs(), PublishHeadLimitMs() + 700);
  EXPECT_LE(F().publishServer->PeakConnections(), KPublishMaxConnectionsPerAddress + 1);
}

TEST_F(PublishTest, StartingToPublishRaisesTheSoftDescriptorLimitToTheHardOne) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max < 512) GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
  rlimit low = was;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  TLoopbackServer device(Ok(ValidPage()));
  StartPublishing(device, Settings(TLoopbackServer::unusedPort()));
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &was);
  ASSERT_NE(F().publishServer, nullptr);
  EXPECT_EQ(now.rlim_cur, was.rlim_max);
}

TEST_F(PublishTest, AClientThatLeavesFreesItsPlaceAtOnce) {
  TLoopbackServer device(Ok(ValidPage()));
  StartPublishing(device, Settings(TLoopbackServer::unusedPort()));
  // Every place this address may hold, taken and given up without a word.
  std::vector<int> fds;
  for (int i = 0; i < KPublishMaxConnectionsPerAddress; ++i) fds.push_back(ConnectTo("127.0.0.1", PublishPort(), true));
  ASSERT_TRUE(PumpUntil([&] { return F().publishServer->OpenConnections() == KPublishMaxConnectionsPerAddress; }));
  for (int fd : fds) ::close(fd);
  // Well within the head limit, which would free them otherwise.
  EXPECT_TRUE(PumpUntil([&] { return F().publishServer->OpenConnections() == 0; }, PublishHeadLimitMs() / 4));
  EXPECT_EQ(Get("/metrics").status, 200);
}

// A scraper that shares its address with idle connections (a flood from the
// scraper's own host, or another program there) gets a place: the address's
// oldest idle connection is dropped for it. That is counted, and said once.
TEST_F(PublishTest, AScraperSharingItsAddressWithIdleConnectionsIsAnswered) {
  TLoopbackServer device(Ok(ValidPage()));
  StartPublishing(device, Settings(TLoopbackServer::unusedPort()));
  const int64_t errorsAtStart = F().stats.errors;
  std::vector<int> idle(KPublishMaxConnectionsPerAddress, -1);
  const int rounds = 6;
  for (int round = 0; round < rounds; ++round) {
    // Every place of the address taken again, as a flood would.
    for (int& fd : idle) {
      char c;
      if (fd >= 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) != 0) continue;
      if (fd >= 0) ::close(fd);
      fd = ConnectTo("127.0.0.1", PublishPort(), true);
    }
    ASSERT_TRUE(PumpUntil([&] { return F().publishServer->OpenConnections() == KPublishMaxConnectionsPerAddress; }))
        << round;
    const auto asked = std::chrono::steady_clock::now();
    const THttpReply r = Get("/metrics");
    EXPECT_EQ(r.status, 200) << round;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1)) << round;
    EXPECT_EQ(ParseExposition(r.body).Value("tavlo_publish_connections_refused_total"), round + 1);
  }
  for (int fd : idle) ::close(fd);
  int said = 0;
  for (int i = 0; i < F().meLog->Count(); ++i) said += F().meLog->Get(i).find("Publishing: More clients") != std::string::npos;
  EXPECT_EQ(said, 1);
  EXPECT_EQ(F().stats.errors, errorsAtStart + 1);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(PublishTest, EveryAnswerSaysHowABrowserMayUseIt) {
  TLoopbackServer device(Ok(ValidPage()));
  StartPublishing(device, Settings(TLoopbackServer::unusedPort()));
  Tick();
  const struct {
    const char* request;
    int status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
      {"GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
      {"GET /readings.json HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
      {"GET /chart.png HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
      {"HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
      {"GET /nope HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
      {"PUT / HTTP/1.1\r\nHost: localhost\r\n\r\n", 405},
      {"get / HTTP/1.1\r\nHost: localhost\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 421},
  };
  for (const auto& c : cases) {
    const THttpReply r = Exchange(PublishPort(), c.request);
    ASSERT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << c.request;
    EXPECT_EQ(r.Header("content-security-policy"), "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'")
        << c.request;
    EXPECT_EQ(r.Header("cache-control"), "no-store") << c.request;
    QDateTime date =
        QLocale::c().toDateTime(QString::fromStdString(r.Header("date")), "ddd, dd MMM yyyy HH:mm:ss 'GMT'");
    date.setTimeSpec(Qt::UTC);
    EXPECT_TRUE(date.isValid()) << r.Header("date");
    EXPECT_LT(std::abs(date.secsTo(QDateTime::currentDateTimeUtc())), 60) << r.Header("date");
    const std::string type = r.Header("content-type");
    if (type.rfind("text/", 0) == 0) {
      EXPECT_NE(type.find("charset=utf-8"), std::string::npos) << c.request;
    }
  }
}

// What the README promises of the answers the library makes itself, before
// Tavlo sees the request: its own short page, a Date, Connection: close and
// the right length, and nothing of what is published.
TEST_F(PublishTest, TheLibrarysOwnRefusalsCarryOnlyItsFewHeaders) {
  TLoopbackServer device(Ok(ValidPage()));
  StartPublishing(device, Settings(TLoopbackServer::unusedPort()));
  Tick();
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"GET / HTTP/2.0\r\nHost: localhost\r\n\r\n", 505},
      {"GET / HTTP/1.1\r\nX\0: 1\r\n\r\n"s, 400},
  };
  for (const auto& c : cases) {
    const THttpReply r = Exchange(PublishPort(), c.request);
    ASSERT_EQ(r.status, c.status) << c.request.substr(0, 40);
    EXPECT_FALSE(r.Header("date").empty()) << c.status;
    EXPECT_EQ(r.Header("connection"), "close") << c.status;
    EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size())) << c.status;
    EXPECT_EQ(r.Header("x-content-type-options"), "") << c.status;
    EXPECT_EQ(r.body.find("cycles"), std::string::npos) << c.status;
  }
}

TEST_F(PublishTest, OnlyRequestsForTheNamesOfThisServerAreAnswered) {
  TLoopbackServer device(Ok(ValidPage()));
  const int port = TLoopbackServer::unusedPort();
  const struct {
    const char* bind;
    const char* host;
    int status;
  } cases[] = {
      // Bound to this computer: its own names only, and the listed ones.
      {"127.0.0.1", "localhost", 200},
      {"127.0.0.1", "127.0.0.1:1234", 200},
      {"127.0.0.1", "[::1]", 200},
      {"127.0.0.1", "tavlo.lan:8080", 200},
      {"127.0.0.1", "evil.example", 421},
      {"127.0.0.1", "192.168.1.5", 421},
      {"127.0.0.1", "localhost.evil.example", 421},
      // Bound to every network: any IP literal, and the listed names.
      {"0.0.0.0", "192.168.1.5:80", 200},
      {"0.0.0.0", "[fe80::1]", 200},
      {"0.0.0.0", "TAVLO.LAN", 200},
      {"0.0.0.0", "evil.example", 421},
      {"0.0.0.0", "192.168.1.5.nip.io", 421},
  };
  for (const auto& c : cases) {
    WriteSettings("[MainElements]\nIPAddr=" + device.url("") + "\n[Publish]\nPort=" + std::to_string(port) +
                  "\nBind=" + c.bind + "\nHosts=tavlo.lan\n");
    Start();
    ASSERT_NE(F().publishServer, nullptr) << c.bind;
    const THttpReply r =
        Exchange(PublishPort(), std::string("GET /readings.json HTTP/1.1\r\nHost: ") + c.host + "\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << c.bind << " " << c.host;
    if (c.status == 421) {
      // One line that says why; nothing of what is published.
      EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1) << r.body;
      EXPECT_EQ(r.body.find("cycles"), std::string::npos) << r.body;
    }
    DestroyTavloForms();
  }
}

TEST_F(PublishTest, TheUnspecifiedIpv6AddressServesBothFamilies) {
  if (ConnectTo("::1", 9, true) < 0 && errno == EAFNOSUPPORT) GTEST_SKIP() << "no IPv6 here";
  TLoopbackServer device(Ok(ValidPage()));
  const int port = TLoopbackServer::unusedPort();
  StartPublishing(device, "Port=" + std::to_string(port) + "\nBind=::\n");
  ASSERT_NE(F().publishServer, nullptr) << (boxes.empty() ? "" : boxes[0]);
  EXPECT_EQ(ListeningAddressesOfThisProcess().count("[::]:" + std::to_string(port)), 1u);
  EXPECT_EQ(ExchangeWith("127.0.0.1", port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 200);
  EXPECT_EQ(ExchangeWith("::1", port, "GET /metrics HTTP/1.1\r\nHost: [::1]\r\n\r\n").status, 200);
}

}  // namespace
}  // namespace tavlo::test
