// MQTT with the real program, headless: what the broker holds after a fetch
// against what the data log holds, the broker's last will, a device that
// stops answering, a broker that goes away and comes back, brokers that never
// answer or drip, and a broker with a sign-in over TLS.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <arpa/inet.h>
#include <csignal>
#include <map>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "PublishFixture.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "publish/Exposition.h"
#include "publish/Promtool.h"
#include "support/DemoDevice.h"
#include "support/FolderSnapshot.h"
#include "support/MqttBroker.h"

namespace tavlo::test {
namespace {

// The program started headless at debug speed in folders of its own.
class TTavloRun {
public:
  TTavloRun(const std::string& settings, int cycleMs, const std::map<std::string, std::string>& devices = {}) {
    WriteFileAtomically(settingsFile(), settings);
    if (!devices.empty()) MakeFolders(exe_.file("devices"));
    for (const auto& [name, text] : devices) WriteFileAtomically(exe_.file("devices/" + name + ".ini"), text);
    p_.setProgram(TAVLO_EXE_PATH);
    p_.setArguments({"--headless", "--settings", QString::fromStdString(settingsFile()), "--dir",
                     QString::fromStdString(work_.path()), "--cycle-ms", QString::number(cycleMs)});
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p_.setProcessEnvironment(env);
    p_.start();
    started_ = p_.waitForStarted(30000);
  }
  ~TTavloRun() {
    if (p_.state() != QProcess::NotRunning) {
      p_.kill();
      p_.waitForFinished(5000);
    }
  }
  bool Started() const { return started_; }
  std::string settingsFile() const { return exe_.file("Tavloini.txt"); }
  std::string Work(const std::string& name) const { return work_.file(name); }
  std::string WorkFolder() const { return work_.path(); }
  // What it said on stderr so far.
  std::string Err() {
    err_ += p_.readAllStandardError().toStdString();
    return err_;
  }
  void Signal(int sig) { ::kill(static_cast<pid_t>(p_.processId()), sig); }
  // SIGTERM; how long it took to end (-1: it did not within 10 s).
  qint64 Terminate() {
    QElapsedTimer t;
    t.start();
    Signal(SIGTERM);
    if (!p_.waitForFinished(10000)) return -1;
    Err();
    return t.elapsed();
  }

private:
  TempDir exe_, work_;
  QProcess p_;
  bool started_ = false;
  std::string err_;
};

// Each cycle's record lines in the data log, as channel -> datum, in order.
std::vector<std::map<int, double>> CyclesOfLog(const std::string& log) {
  std::vector<std::map<int, double>> cycles;
  std::map<int64_t, size_t> at;
  static const std::regex line(R"(^[^,\r\n]+,(\d+),([^,\r\n]+),\s*(\d+)\r?$)");
  size_t from = 0;
  while (from < log.size()) {
    size_t end = log.find('\n', from);
    if (end == std::string::npos) end = log.size();
    const std::string l = log.substr(from, end - from);
    std::smatch m;
    if (std::regex_match(l, m, line)) {
      const int64_t cycle = std::stoll(m[3]);
      if (!at.count(cycle)) {
        at[cycle] = cycles.size();
        cycles.emplace_back();
      }
      cycles[at[cycle]][std::stoi(m[1])] = std::stod(m[2]);
    }
    from = end + 1;
  }
  return cycles;
}

std::map<int, double> ChannelsOfState(const std::string& json) {
  std::map<int, double> out;
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(json)).object();
  for (auto it = o.begin(); it != o.end(); ++it)
    if (it.key().startsWith("ch")) out[it.key().mid(2).toInt()] = it.value().toDouble();
  return out;
}

std::string MqttSection(const TMqttBroker& b, const std::string& extra = "") {
  return "[MQTT]\nHost=127.0.0.1\nPort=" + std::to_string(b.port()) + "\nKeepalive=5\nClientId=tavlo-program-test\n" +
         extra;
}

std::string StatusPageSettings(const TDemoDevice& device) {
  return "[MainElements]\nIPAddr=" + device.url("") +
         "\nPage=status.json\nHowOftenCrudeControl=1\n[Channels]\n"
         "Read 2=json:/sensors/0/t\nName 2=Temperature\nUnit 2=\xC2\xB0" "C\n"
         "Read 3=json:/sensors/0/rh\nName 3=Humidity\nUnit 3=%\n"
         "Read 4=json:/sensors/0/p\nName 4=Pressure\nUnit 4=hPa\n";
}

// After good fetches the broker holds a configuration for every channel and
// the state; every state that went out holds the numbers the data log holds
// for its fetch.
TEST(MqttProgram, TheBrokerHoldsWhatTheDataLogHolds) {
  TMqttBroker broker;
  ASSERT_TRUE(broker.Up()) << broker.Why();
  TDemoDevice device({});
  ASSERT_NE(device.port(), 0);
  TMqttSubscriber live(broker.port(), "tavlo/main/state");
  TTavloRun run(StatusPageSettings(device) + MqttSection(broker), 300);
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return live.On("tavlo/main/state").size() >= 3; }, 20000)) << run.Err();
  ASSERT_GE(run.Terminate(), 0);

  const auto cycles = CyclesOfLog(ReadFileBytes(run.Work("DtLgTavlo.txt")));
  const auto states = live.On("tavlo/main/state");
  ASSERT_LE(states.size(), cycles.size());
  for (size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(states[i].payload);
    EXPECT_EQ(ChannelsOfState(states[i].payload), cycles[i]);
  }

  TMqttSubscriber after(broker.port(), "#");
  const std::string node = "homeassistant/sensor/tavlo-program-test/";
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return after.Latest(node + "main_ch4/config").has_value(); }, 5000));
  EXPECT_EQ(after.Latest("tavlo/main/state"), states.back().payload);
  EXPECT_EQ(after.Latest("tavlo/status"), "offline");
  EXPECT_EQ(after.Latest("tavlo/main/availability"), "offline");
  const std::pair<int, const char*> classes[] = {{2, "temperature"}, {3, "humidity"}, {4, "pressure"}};
  for (const auto& [channel, deviceClass] : classes) {
    SCOPED_TRACE(channel);
    const std::string topic = node + "main_ch" + std::to_string(channel) + "/config";
    QJsonParseError error;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(*after.Latest(topic)), &error).object();
    ASSERT_EQ(error.error, QJsonParseError::NoError);
    EXPECT_EQ(o["device_class"].toString(), deviceClass);
    EXPECT_EQ(o["state_topic"].toString(), "tavlo/main/state");
    EXPECT_EQ(o["value_template"].toString(), QString("{{ value_json.ch%1 }}").arg(channel));
    EXPECT_EQ(o["unique_id"].toString(), QString("tavlo-program-test_main_ch%1").arg(channel));
    EXPECT_EQ(o["availability_mode"].toString(), "all");
    EXPECT_TRUE(o["device"].toObject()["identifiers"].isArray());
    EXPECT_TRUE(o["origin"].isObject());
    EXPECT_GE(o["expire_after"].toInt(), 3);
  }
  // The page has no format-code line: channel 1 gives nothing and is not announced.
  EXPECT_FALSE(after.Latest(node + "main_ch1/config").has_value());
  EXPECT_NE(ReadFileBytes(run.Work(KMqttAnnouncedFileName)).find(node + "main_ch2/config"), std::string::npos);
}

// Killed, Tavlo cannot say goodbye: the broker says it for Tavlo, at once
// when the connection closes with the process, and within one and a half
// keepalives when Tavlo is frozen and its connection stays open.
TEST(MqttProgram, KilledOrFrozenTheBrokerSaysOfflineForIt) {
  for (const int sig : {SIGKILL, SIGSTOP}) {
    SCOPED_TRACE(sig);
    TMqttBroker broker;
    ASSERT_TRUE(broker.Up()) << broker.Why();
    TLoopbackServer device(Ok(ValidPage()));
    TMqttSubscriber sub(broker.port(), "tavlo/status");
    TTavloRun run("[MainElements]\nIPAddr=" + device.url("") + "\nPage=index.htm\n" + MqttSection(broker), 500);
    ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest("tavlo/status") == "online"; }, 20000)) << run.Err();
    QElapsedTimer t;
    t.start();
    run.Signal(sig);
    ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest("tavlo/status") == "offline"; }, 20000));
    if (sig == SIGKILL) {
      EXPECT_LE(t.elapsed(), 7500);  // 1.5 x Keepalive=5
    } else {
      // The keepalive ran out, nothing else. Mosquitto 2.0 looks at its
      // clients' keepalives only now and then: a frozen mosquitto_sub -k 5
      // is given up after some 11 s as well.
      EXPECT_GE(t.elapsed(), 2000);
      EXPECT_LE(t.elapsed(), 15000);
      run.Signal(SIGCONT);
    }
  }
}

// The device stops answering: offline at the first failed due fetch; online
// at the next good one. Channel 1 of the format-code page is announced in
// degrees.
TEST(MqttProgram, ADeviceThatStopsAnsweringIsOfflineAtItsFirstFailedFetch) {
  TMqttBroker broker;
  ASSERT_TRUE(broker.Up()) << broker.Why();
  std::atomic<bool> answering{true};
  std::atomic<int> failed{0};
  TLoopbackServer device([&](const std::string&) {
    if (answering) return Ok(ValidPage());
    ++failed;
    return TLoopbackReply(TLoopbackServer::response(503, "busy"));
  });
  const std::string topic = "tavlo/main/availability";
  TMqttSubscriber sub(broker.port(), "#");
  TTavloRun run("[MainElements]\nIPAddr=" + device.url("") + "\nPage=index.htm\n" + MqttSection(broker), 400);
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest(topic) == "online"; }, 20000)) << run.Err();
  EXPECT_EQ(sub.On(topic).front().payload, "offline");  // from the start until the first good fetch
  const std::string config = "homeassistant/sensor/tavlo-program-test/main_ch1/config";
  ASSERT_TRUE(sub.Latest(config).has_value());
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(*sub.Latest(config))).object();
  EXPECT_EQ(o["unit_of_measurement"].toString(), QString::fromUtf8("°C"));
  EXPECT_EQ(o["device_class"].toString(), "temperature");
  // The state holds the datum as logged: the page's -2215 hundredths.
  ASSERT_TRUE(sub.Latest("tavlo/main/state").has_value());
  EXPECT_EQ(ChannelsOfState(*sub.Latest("tavlo/main/state"))[1], -2215);

  answering = false;
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest(topic) == "offline"; }, 10000)) << run.Err();
  EXPECT_EQ(failed.load(), 1);
  answering = true;
  const int failedThen = failed.load();
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest(topic) == "online"; }, 10000)) << run.Err();
  EXPECT_EQ(failed.load(), failedThen);
  EXPECT_GE(run.Terminate(), 0);
}

// The broker goes away for a while and comes back: every cycle is logged at
// its pace meanwhile; the reconnect comes within the backoff; then nothing
// waits and the retained state is the newest.
TEST(MqttProgram, ABrokerThatGoesAwayCostsNoCycleAndGetsTheNewestState) {
  TMqttBroker broker;
  ASSERT_TRUE(broker.Up()) << broker.Why();
  TDemoDevice device({});
  const int publish = TLoopbackServer::unusedPort();
  constexpr int KCycleMs = 250;
  TTavloRun run(StatusPageSettings(device) + "[Publish]\nPort=" + std::to_string(publish) + "\n" + MqttSection(broker),
                KCycleMs);
  const auto metric = [&](const std::string& name) {
    try {
      return ParseExposition(Get(publish, "/metrics").body).Value(name);
    } catch (const std::exception&) {
      return std::optional<double>();
    }
  };
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return metric("tavlo_mqtt_connected") == 1; }, 20000)) << run.Err();
  QElapsedTimer running;
  running.start();
  broker.Stop();
  QTest::qWait(12000);
  EXPECT_EQ(metric("tavlo_mqtt_connected"), 0);
  EXPECT_GT(*metric("tavlo_mqtt_queue_messages"), 30);
  ASSERT_TRUE(broker.Start());
  const qint64 awayMs = running.elapsed();
  QElapsedTimer back;
  back.start();
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return metric("tavlo_mqtt_connected") == 1; }, 30000)) << run.Err();
  // Tried after 1, 3, 7, 15 s...: the try after the broker came back was
  // due within the time it had been away, and a second.
  EXPECT_LE(back.elapsed(), awayMs + 1500);
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return metric("tavlo_mqtt_queue_messages") == 0; }, 30000)) << run.Err();
  EXPECT_EQ(metric("tavlo_mqtt_messages_dropped_total"), 0);
  const qint64 ranMs = running.elapsed();
  ASSERT_GE(run.Terminate(), 0);

  const std::string err = run.Err();
  EXPECT_NE(err.find(" readings that waited were sent"), std::string::npos) << err;
  // Said once however often it was tried.
  size_t said = 0;
  for (size_t at = err.find("connection refused; trying again"); at != std::string::npos;
       at = err.find("connection refused; trying again", at + 1))
    ++said;
  EXPECT_EQ(said, 1u) << err;
  const auto cycles = CyclesOfLog(ReadFileBytes(run.Work("DtLgTavlo.txt")));
  // At its pace: one reading per cycle while the broker was away too.
  EXPECT_GE(static_cast<double>(cycles.size()), 0.85 * static_cast<double>(ranMs) / KCycleMs);
  TMqttSubscriber after(broker.port(), "tavlo/main/state");
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return after.Latest("tavlo/main/state").has_value(); }, 5000));
  const auto retained = ChannelsOfState(*after.Latest("tavlo/main/state"));
  // The newest, or the one before when the stop came while it was on its way.
  ASSERT_GE(cycles.size(), 2u);
  EXPECT_TRUE(retained == cycles.back() || retained == cycles[cycles.size() - 2]);
}

// A broker that takes the connection and then drips a CONNACK one byte at a
// time and never reads: the sign-in may hang or succeed into silence.
class TDrippingBroker {
public:
  TDrippingBroker() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 8);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        for (const char c : std::string("\x20\x02\x00\x00", 4)) {
          for (int i = 0; i < 6 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ::send(fd, &c, 1, MSG_NOSIGNAL);
        }
        held_.push_back(fd);
      }
    });
  }
  ~TDrippingBroker() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    for (int fd : held_) ::close(fd);
  }
  int port() const { return port_; }

private:
  int listen_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

TEST(MqttProgram, ABrokerThatNeverAnswersOrDripsHoldsNoCycleAndNoStop) {
  TLoopbackServer device(Ok(ValidPage()));
  for (const bool drip : {false, true}) {
    SCOPED_TRACE(drip ? "dripping" : "silent");
    TLoopbackServer silent(TLoopbackReply("", TLoopbackReply::TEnd::Hold));
    TDrippingBroker dripping;
    const int port = drip ? dripping.port() : silent.port();
    const size_t before = device.requests().size();
    constexpr int KCycleMs = 200;
    TTavloRun run("[MainElements]\nIPAddr=" + device.url("") + "\nPage=index.htm\n[MQTT]\nHost=127.0.0.1\nPort=" +
                      std::to_string(port) + "\nKeepalive=5\n",
                  KCycleMs);
    ASSERT_TRUE(run.Started());
    QTest::qWait(1000);
    const size_t from = device.requests().size();
    QElapsedTimer t;
    t.start();
    QTest::qWait(6000);
    const double expected = static_cast<double>(t.elapsed()) / KCycleMs;
    EXPECT_GE(static_cast<double>(device.requests().size() - from), 0.9 * expected);
    const qint64 stop = run.Terminate();
    EXPECT_GE(stop, 0);
    EXPECT_LT(stop, 1000);
    EXPECT_GT(device.requests().size(), before);
    if (!drip) {
      EXPECT_NE(run.Err().find("no answer to the sign-in within 5 s"), std::string::npos) << run.Err();
    }
  }
}

// A device of the devices folder has topics of its own, named after it, and
// a device of its own in the hub; its states hold what its own log holds.
TEST(MqttProgram, EveryDeviceHasItsOwnTopicsAndHubDevice) {
  TMqttBroker broker;
  ASSERT_TRUE(broker.Up()) << broker.Why();
  TLoopbackServer main(Ok(ValidPage()));
  TDemoDevice freezer({});
  ASSERT_NE(freezer.port(), 0);
  TMqttSubscriber sub(broker.port(), "#");
  TTavloRun run("[MainElements]\nIPAddr=" + main.url("") + "\nPage=index.htm\n" + MqttSection(broker), 500,
                {{"freezer", "[MainElements]\nIPAddr=" + freezer.url("") + "\nPage=status.json\nEvery=1\n[Channels]\n"
                             "Read 2=json:/sensors/0/t\nName 2=Inside\nUnit 2=\xC2\xB0" "C\n"}});
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.On("tavlo/freezer/state").size() >= 2; }, 20000))
      << run.Err();
  EXPECT_EQ(sub.Latest("tavlo/freezer/availability"), "online");
  const std::string config = "homeassistant/sensor/tavlo-program-test/freezer_ch2/config";
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest(config).has_value(); }, 5000));
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(*sub.Latest(config))).object();
  EXPECT_EQ(o["state_topic"].toString(), "tavlo/freezer/state");
  EXPECT_EQ(o["name"].toString(), "Inside");
  EXPECT_EQ(o["device_class"].toString(), "temperature");
  EXPECT_EQ(o["device"].toObject()["name"].toString(), "Tavlo freezer");
  EXPECT_EQ(o["availability"].toArray()[1].toObject()["topic"].toString(), "tavlo/freezer/availability");
  EXPECT_TRUE(sub.Latest("homeassistant/sensor/tavlo-program-test/main_ch1/config").has_value());
  ASSERT_GE(run.Terminate(), 0);
  const auto cycles = CyclesOfLog(ReadFileBytes(run.Work("freezer/DtLgTavlo.txt")));
  const auto states = sub.On("tavlo/freezer/state");
  ASSERT_LE(states.size(), cycles.size());
  for (size_t i = 0; i < states.size(); ++i) EXPECT_EQ(ChannelsOfState(states[i].payload), cycles[i]) << i;
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest("tavlo/status") == "offline"; }, 5000));
  EXPECT_EQ(sub.Latest("tavlo/freezer/availability"), "offline");
  EXPECT_EQ(sub.Latest("tavlo/main/availability"), "offline");
  EXPECT_EQ(sub.Latest("tavlo/status"), "offline");
}

// A broker that wants a user and password, over TLS with its own CA: Tavlo
// signs in, and the password is in nothing it writes or publishes.
TEST(MqttProgram, SignsInOverTlsAndThePasswordStaysInTheSettings) {
  const std::string password = "pw-7f3a9c-never-shown";
  TMqttBroker broker({"tavlo", password, true, "localhost"});
  ASSERT_TRUE(broker.Up()) << broker.Why();
  TLoopbackServer device(Ok(ValidPage()));
  const int publish = TLoopbackServer::unusedPort();
  TTavloRun run("[MainElements]\nIPAddr=" + device.url("") + "\nPage=index.htm\n[Publish]\nPort=" +
                    std::to_string(publish) + "\n[MQTT]\nHost=localhost\nPort=" + std::to_string(broker.port()) +
                    "\nTLS=1\nCAFile=" + broker.CaFile() + "\nUser=tavlo\nPassword=" + password + "\n",
                500);
  TMqttSubscriber sub(broker.port(), "tavlo/#", "tavlo", password, broker.CaFile());
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest("tavlo/main/state").has_value(); }, 20000))
      << run.Err();
  std::string answers;
  for (const char* path : {"/", "/metrics", "/readings.json"}) answers += Get(publish, path).body;
  EXPECT_NE(answers.find("tavlo_mqtt_connected 1"), std::string::npos);
  if (HavePromtool()) {
    const TPromtool check = Promtool({"check", "metrics"}, Get(publish, "/metrics").body);
    EXPECT_EQ(check.code, 0) << check.out;
    EXPECT_EQ(check.out, "");
  }
  ASSERT_GE(run.Terminate(), 0);
  EXPECT_NE(run.Err().find("MQTT connected to broker localhost:"), std::string::npos) << run.Err();
  EXPECT_EQ(run.Err().find(password), std::string::npos) << run.Err();
  EXPECT_EQ(answers.find(password), std::string::npos);
  for (const auto& [name, entry] : FolderSnapshot(run.WorkFolder()))
    EXPECT_EQ(entry.bytes.find(password), std::string::npos) << name;
  struct stat st {};
  ASSERT_EQ(::stat(run.settingsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tavlo::test
