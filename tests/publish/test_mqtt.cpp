// MQTT: the [MQTT] settings, the messages built for the broker and the hub,
// and the publisher itself against a real mosquitto broker started by the
// test (or, for a broker that never answers, a loopback server that says
// nothing).
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <QTimeZone>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>

#include "app/DeviceCheck.h"
#include "platform/FileSystem.h"
#include "publish/MqttPublisher.h"
#include "publish/ProcessFacts.h"
#include "PublishFixture.h"
#include "support/DemoDevice.h"
#include "support/LoopbackServer.h"
#include "support/MqttBroker.h"
#include "support/TempDir.h"

namespace tavlo::test {
namespace {

// Checks MQTT from the settings text to what a subscriber finds on the broker. The settings and
// message tests call plain functions and compare their results; the publisher tests run a
// TMqttPublisher through Announce, Start, AfterFetch and Stop, wait for Connected() and for an
// empty queue, then read the topics back with a TMqttSubscriber. Small helpers build the settings,
// a device and a reading, and TNotes collects what the publisher says, so a test can count how
// often a message came. The last two tests go through the windows' own run, with the settings read
// from a file. As publishing goes on beside the test, results are waited for with a time limit.
TMqttSettings SettingsFor(int port) {
  TMqttSettings s;
  s.present = s.on = true;
  s.host = "127.0.0.1";
  s.port = static_cast<uint16_t>(port);
  s.keepalive = 5;
  return s;
}

// A device with its fetch interval fixed at 6, the number the expiry in the configuration test is
// worked out from.
TMqttDevice Device(std::vector<TMqttChannel> channels, const std::string& name = KMainDeviceName) {
  return {name, "http://127.0.0.1:8080/index.htm", 6, std::move(channels), {}};
}

// Makes a reading whose time is 14:02:06 plus the cycle number in seconds, so cycle 1 is 14:02:07.
// An empty value stands for a channel that could not be read; good=false with no values is a
// failed fetch.
TCycleReading Reading(int64_t cycle, std::vector<std::pair<int, std::string>> values, bool good = true,
                      const std::string& device = KMainDeviceName) {
  TCycleReading r;
  r.device = device;
  r.time = QDateTime(QDate(2027, 1, 3), QTime(14, 2, 6)).addSecs(cycle);
  r.cycle = cycle;
  r.tried = true;
  r.good = good;
  for (auto& [channel, value] : values) {
    TChannelValue c;
    c.channel = channel;
    c.name = "Channel " + std::to_string(channel);
    c.ok = !value.empty();
    c.value = value;
    r.channels.push_back(c);
  }
  return r;
}

// Keeps the publisher's notes in the order they came. Say() hands out a function that points back
// at this object, so a TNotes is declared before the publisher that uses it and so outlives it.
struct TNotes {
  std::vector<TMqttNote> all;
  TMqttPublisher::TSay Say() {
    return [this](const TMqttNote& n) { all.push_back(n); };
  }
  // With the part left empty every note of the kind counts, as an empty string is found in any
  // text.
  int Count(TMqttNote::TKind kind, const std::string& part = "") const {
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const TMqttNote& n) {
      return n.kind == kind && n.text.find(part) != std::string::npos;
    }));
  }
  std::string Text() const {
    std::string t;
    for (const TMqttNote& n : all) t += n.key + " | " + n.text + "\n";
    return t;
  }
};

// Text that is not valid JSON fails the test here but does not stop it: the caller then gets an
// empty object and its own checks fail as well.
QJsonObject Json(const std::string& text) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
  EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
  return doc.object();
}

// ---- Settings ----------------------------------------------------------------

TEST(MqttSettings, EachValueIsCheckedAndABadOneLeavesMqttOff) {
  TempDir dir;
  // The file only has to exist for the settings to be accepted: its content, "x", is no
  // certificate, and the case with TLS=1 and this CAFile is still on.
  const std::string ca = dir.file("ca.pem");
  std::ofstream(ca) << "x";
  // Some rows are about keys that need each other: a CAFile without TLS=1 and a Password without a
  // User are refused, though each value is fine by itself. An empty Discovery is accepted, and TLS
  // takes 1 but not "yes".
  struct TCase {
    std::string section;  // the lines after [MQTT]
    bool on;
    std::string problemKey;  // "[MQTT] Port" when a problem is expected
  } cases[] = {
      {"Host=127.0.0.1\n", true, ""},
      {"Host=broker.lan\nPort=1884\nUser=bob\nPassword=pw\nPrefix=home/tavlo\nDiscovery=\nClientId=x.y-z\nKeepalive=60\n",
       true, ""},
      {"Host=[::1]\nTLS=1\nCAFile=" + ca + "\n", true, ""},
      {"Port=1883\n", false, "[MQTT] Host"},
      {"Host=mqtt://broker\n", false, "[MQTT] Host"},
      {"Host=127.0.0.1\nPort=0\n", false, "[MQTT] Port"},
      {"Host=127.0.0.1\nPort=65536\n", false, "[MQTT] Port"},
      {"Host=127.0.0.1\nTLS=yes\n", false, "[MQTT] TLS"},
      {"Host=127.0.0.1\nCAFile=" + ca + "\n", false, "[MQTT] CAFile"},
      {"Host=127.0.0.1\nTLS=1\nCAFile=" + dir.file("none.pem") + "\n", false, "[MQTT] CAFile"},
      {"Host=127.0.0.1\nPassword=hunter2\n", false, "[MQTT] Password"},
      {"Host=127.0.0.1\nPrefix=a/+/b\n", false, "[MQTT] Prefix"},
      {"Host=127.0.0.1\nPrefix=tavlo/\n", false, "[MQTT] Prefix"},
      {"Host=127.0.0.1\nDiscovery=home assistant\n", false, "[MQTT] Discovery"},
      {"Host=127.0.0.1\nClientId=a b\n", false, "[MQTT] ClientId"},
      {"Host=127.0.0.1\nKeepalive=2\n", false, "[MQTT] Keepalive"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.section);
    const std::string path = dir.file("Tavloini.txt");
    // The section header is the third line of this text, so the lines of a case start at 4; the
    // check on the line number below counts on that.
    WriteFileAtomically(path, "[MainElements]\nIPAddr=127.0.0.1:8080\n[MQTT]\n" + c.section);
    const TMqttSettings s = ReadMqttSettings(TIniFile(path));
    // Stays true when a value is bad: present tells that the section is there, on that it can be
    // used. Only a file without the section has both false.
    EXPECT_TRUE(s.present);
    EXPECT_EQ(s.on, c.on);
    if (c.problemKey.empty()) {
      EXPECT_TRUE(s.problems.empty()) << s.problems.front();
    } else {
      ASSERT_EQ(s.problems.size(), 1u);
      EXPECT_NE(s.problems[0].find(c.problemKey + ":"), std::string::npos) << s.problems[0];
      EXPECT_NE(s.problems[0].find("MQTT is off"), std::string::npos);
      // Matters for the row with a password and no user: the problem has to name the key without
      // quoting its value.
      EXPECT_EQ(s.problems[0].find("hunter2"), std::string::npos) << s.problems[0];
      // --check places the problem on its line.
      const TSettingsCheck check = CheckSettingsFile(path);
      ASSERT_EQ(check.problems.size(), 1u);
      // A key that is missing has no line of its own.
      const bool keyThere = c.section.find(c.problemKey.substr(7) + "=") != std::string::npos;
      EXPECT_EQ(check.problems[0].key, c.problemKey);
      EXPECT_EQ(check.problems[0].line > 3, keyThere);
    }
  }
  // The defaults, and the TLS port.
  WriteFileAtomically(dir.file("a.ini"), "[MQTT]\nHost=h\n");
  const TMqttSettings d = ReadMqttSettings(TIniFile(dir.file("a.ini")));
  EXPECT_TRUE(d.on);
  EXPECT_EQ(d.port, 1883);
  EXPECT_EQ(d.prefix, "tavlo");
  EXPECT_EQ(d.discovery, "homeassistant");
  EXPECT_EQ(d.keepalive, 30);
  WriteFileAtomically(dir.file("b.ini"), "[MQTT]\nHost=h\nTLS=1\n");
  // Only TLS=1 was added to the file before, and the default port went from 1883 to 8883.
  EXPECT_EQ(ReadMqttSettings(TIniFile(dir.file("b.ini"))).port, 8883);
  // Without the section: nothing.
  WriteFileAtomically(dir.file("c.ini"), "[MainElements]\nIPAddr=x\n");
  const TMqttSettings none = ReadMqttSettings(TIniFile(dir.file("c.ini")));
  EXPECT_FALSE(none.present);
  EXPECT_FALSE(none.on);
  EXPECT_TRUE(none.problems.empty());
}

TEST(MqttSettings, CheckSaysAnAcceptedSectionWithoutItsPassword) {
  TempDir dir;
  const std::string path = dir.file("Tavloini.txt");
  WriteFileAtomically(path, "[MainElements]\nIPAddr=127.0.0.1:8080\n[MQTT]\nHost=broker.lan\nUser=bob\nPassword=hunter2\n");
  // The same check and report as for any settings file; it may say that there is a password but
  // not which.
  const std::string report = CheckReport(CheckSettingsFile(path));
  EXPECT_NE(report.find("MQTT: broker broker.lan:1883, as user bob with a password"), std::string::npos) << report;
  EXPECT_NE(report.find("No problems found."), std::string::npos) << report;
  EXPECT_EQ(report.find("hunter2"), std::string::npos) << report;
}

TEST(MqttSettings, DefaultClientIdIsTheSameEachStartAndAnotherPerFolder) {
  // The id is part of the configuration topics and of the unique ids, so if it changed between
  // starts the hub would take the same channels for new ones.
  const std::string a = DefaultMqttClientId("kitchen.lan", "/home/u/tavlo");
  // A slash at the end does not make it another folder.
  EXPECT_EQ(a, DefaultMqttClientId("kitchen.lan", "/home/u/tavlo/"));
  EXPECT_NE(a, DefaultMqttClientId("kitchen.lan", "/home/u/tavlo2"));
  EXPECT_EQ(a.rfind("tavlo-kitchen-", 0), 0u) << a;
  // Host name up to its first dot, then eight characters that depend on the folder.
  EXPECT_EQ(a.size(), std::string("tavlo-kitchen-").size() + 8);
  // Characters that do not fit an id are left out: "we!rd host" becomes "werdhost".
  EXPECT_EQ(DefaultMqttClientId("we!rd host", "/x").rfind("tavlo-werdhost-", 0), 0u);
}

// ---- Messages ----------------------------------------------------------------

TEST(MqttMessages, LoggedNumbersBecomeJsonNumbers) {
  // JSON allows no plus sign, no zeros in front and no bare decimal point, and logged values may
  // have them all: "021.47" becomes "21.47" and ".5" becomes "0.5". Text that is not a whole
  // number or decimal, such as "1.2.3" or "nan", gives no value instead of a guess.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"21.4", "21.4"},  {"021.47", "21.47"}, {"-2215", "-2215"}, {"+5", "5"},     {".5", "0.5"},
      {"5.", "5"},       {"0", "0"},          {"-000.10", "-0.10"}, {"1e3", "1e3"}, {" 7 ", "7"},
      {"1E+03", "1E+03"}, {"", std::nullopt},  {"abc", std::nullopt}, {"1.2.3", std::nullopt},
      {"1e", std::nullopt}, {"-", std::nullopt}, {"nan", std::nullopt},
  };
  for (const auto& [logged, json] : cases) {
    SCOPED_TRACE(logged);
    // Compared as text: the digits after the point are kept, so "-000.10" gives "-0.10" and not
    // "-0.1".
    EXPECT_EQ(JsonNumberText(logged), json);
    if (json) {
      // What the hub parses is the number the log holds.
      const QJsonDocument d = QJsonDocument::fromJson(QByteArray::fromStdString("[" + *json + "]"));
      // The number is wrapped in brackets because QJsonDocument takes an array or an object as a
      // document, not a bare number.
      ASSERT_TRUE(d.isArray());
      EXPECT_DOUBLE_EQ(d.array()[0].toDouble(), std::stod(logged));
    }
  }
}

TEST(MqttMessages, TheUnitGivesTheHubItsSpellingAndDeviceClass) {
  // The unit alone does not settle the class: "%" is humidity or battery only when the name says
  // so, and for "Valve" it stays empty. Different spellings end in one: the Latin-1 degree sign
  // and "degC" become the UTF-8 sign, and the Greek letter mu becomes the micro sign. Energy in
  // kWh is the one row that counts upwards, total_increasing.
  struct TCase {
    std::string name, unit;
    uint8_t code;
    std::string hubUnit, deviceClass, stateClass;
  } cases[] = {
      {"Temperature", "\xC2\xB0" "C", 0, "\xC2\xB0" "C", "temperature", "measurement"},
      {"Outside", "\xB0" "C", 0, "\xC2\xB0" "C", "temperature", "measurement"},  // Latin-1
      {"Outside", "degC", 0, "\xC2\xB0" "C", "temperature", "measurement"},
      {"Humidity", "%", 0, "%", "humidity", "measurement"},
      {"Valve", "%", 0, "%", "", "measurement"},
      {"Battery", "%", 0, "%", "battery", "measurement"},
      {"Pressure", "hPa", 0, "hPa", "pressure", "measurement"},
      {"Load", "W", 0, "W", "power", "measurement"},
      {"Meter", "kWh", 0, "kWh", "energy", "total_increasing"},
      {"Mains", "V", 0, "V", "voltage", "measurement"},
      {"Draw", "A", 0, "A", "current", "measurement"},
      {"PM2.5", "ug/m3", 0, "\xC2\xB5g/m\xC2\xB3", "pm25", "measurement"},
      {"PM10", "\xCE\xBCg/m\xC2\xB3", 0, "\xC2\xB5g/m\xC2\xB3", "pm10", "measurement"},
      {"Dust", "\xC2\xB5g/m\xC2\xB3", 0, "\xC2\xB5g/m\xC2\xB3", "", "measurement"},
      {"Light", "lux", 0, "lx", "illuminance", "measurement"},
      {"CO2", "ppm", 0, "ppm", "carbon_dioxide", "measurement"},
      {"Count", "", 0, "", "", "measurement"},
      {"Flow", "l/min", 0, "l/min", "", "measurement"},
      {"Channel 1", "", 1, "\xC2\xB0" "C", "temperature", "measurement"},  // hundredths of a degree
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name + " " + c.unit);
    const TMqttSensorKind k = MqttSensorKindOf({2, c.name, c.unit, c.code});
    EXPECT_EQ(k.unit, c.hubUnit);
    EXPECT_EQ(k.deviceClass, c.deviceClass);
    EXPECT_EQ(k.stateClass, c.stateClass);
    // Format code 1 is logged in hundredths, so the hub is told to divide: -2215 shows as -22.15.
    // The other rows pass the value on unchanged.
    EXPECT_EQ(k.valueTemplate, c.code == 1 ? "{{ (value_json.ch2 / 100) | round(2) }}" : "{{ value_json.ch2 }}");
  }
}

TEST(MqttMessages, ConfigHoldsWhatTheHubNeeds) {
  const TMqttNames n{"tavlo", "homeassistant", "tavlo-kitchen-0123abcd", "0.1"};
  const TMqttDevice d = Device({{2, "Temperature", "\xC2\xB0" "C", 0}});
  // The topic holds the client id, the device and the channel, so two installations on one broker
  // do not write over each other's configurations.
  EXPECT_EQ(MqttConfigTopic(n, "main", 2), "homeassistant/sensor/tavlo-kitchen-0123abcd/main_ch2/config");
  const QJsonObject o = Json(MqttConfigJson(n, d, d.channels[0]));
  EXPECT_EQ(o["name"].toString(), "Temperature");
  EXPECT_EQ(o["unique_id"].toString(), "tavlo-kitchen-0123abcd_main_ch2");
  EXPECT_EQ(o["object_id"].toString(), "tavlo_main_ch2");
  EXPECT_EQ(o["state_topic"].toString(), "tavlo/main/state");
  EXPECT_EQ(o["value_template"].toString(), "{{ value_json.ch2 }}");
  EXPECT_EQ(o["unit_of_measurement"].toString(), QString::fromUtf8("°C"));
  EXPECT_EQ(o["device_class"].toString(), "temperature");
  EXPECT_EQ(o["state_class"].toString(), "measurement");
  EXPECT_EQ(o["availability_mode"].toString(), "all");
  // With the mode "all" both topics must say online: the first speaks for Tavlo as a whole, the
  // second for this device, and either one can make the channel unavailable.
  const QJsonArray a = o["availability"].toArray();
  ASSERT_EQ(a.size(), 2);
  EXPECT_EQ(a[0].toObject()["topic"].toString(), "tavlo/status");
  EXPECT_EQ(a[1].toObject()["topic"].toString(), "tavlo/main/availability");
  EXPECT_EQ(o["expire_after"].toInt(), MqttExpireAfterSeconds(6));
  // Room for at least three intervals, 18 s here, so a single late reading does not make the value
  // expire.
  EXPECT_GE(o["expire_after"].toInt(), 3 * 6);
  const QJsonObject dev = o["device"].toObject();
  EXPECT_EQ(dev["identifiers"].toArray()[0].toString(), "tavlo-kitchen-0123abcd_main");
  EXPECT_EQ(dev["name"].toString(), "Tavlo main");
  EXPECT_EQ(dev["manufacturer"].toString(), "Tavlo");
  EXPECT_FALSE(dev["model"].toString().isEmpty());
  EXPECT_EQ(dev["sw_version"].toString(), "0.1");
  EXPECT_EQ(o["origin"].toObject()["name"].toString(), "Tavlo");
  // A renamed channel keeps its unique id.
  TMqttChannel renamed = d.channels[0];
  renamed.name = "Freezer";
  // The hub knows a channel by its unique id, so the id must not be built from the name; otherwise
  // a rename would leave the old entry behind and add a new one.
  EXPECT_EQ(Json(MqttConfigJson(n, d, renamed))["unique_id"], o["unique_id"]);
}

TEST(MqttMessages, StateHoldsTheTimeAndEveryChannelRead) {
  // Channel 3 has no value and is left out of the object, not sent as null, and "065.30" loses its
  // leading zero but keeps the last one. The fixed zone of 3600 s makes the offset +01:00 on any
  // machine.
  TCycleReading r = Reading(0, {{2, "21.4"}, {3, ""}, {4, "065.30"}});
  r.time = QDateTime(QDate(2027, 1, 3), QTime(14, 2, 6), QTimeZone(3600));
  EXPECT_EQ(MqttStateJson(r), "{\"time\":\"2027-01-03T14:02:06+01:00\",\"ch2\":21.4,\"ch4\":65.30}");
  // With no channel read the text is empty, not an object with just a time in it.
  EXPECT_EQ(MqttStateJson(Reading(0, {{3, ""}})), "");
}

// ---- The publisher against a broker --------------------------------------------

TEST(MqttPublisher, AfterAFetchTheBrokerHoldsTheConfigsTheStateAndTheAvailability) {
  TMqttBroker broker;
  ASSERT_TRUE(broker.Up()) << broker.Why();
  TempDir work;
  TNotes notes;
  // The handling of SIGPIPE is set to the default and noted before the publisher is made, so the
  // comparison after the connection has a known state to go by.
  struct sigaction before {};
  ::signal(SIGPIPE, SIG_DFL);
  ::sigaction(SIGPIPE, nullptr, &before);
  TMqttPublisher p(SettingsFor(broker.port()), "tavlo-test-1", work.path(), "0.1", notes.Say());
  // Announced before Start, so the channels' configurations are known when the connection comes
  // up.
  p.Announce(std::vector<TMqttDevice>{Device({{2, "Temperature", "\xC2\xB0" "C", 0}, {3, "Humidity", "%", 0}})});
  p.Start();
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return p.Connected(); }, 5000)) << notes.Text();
  // Making a client of libmosquitto ignores SIGPIPE; the program's own
  // handling is back.
  struct sigaction after {};
  ::sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_EQ(notes.Count(TMqttNote::TKind::News, "MQTT connected to broker 127.0.0.1:"), 1) << notes.Text();
  p.AfterFetch(Reading(1, {{2, "21.4"}, {3, "65.3"}}));
  // The subscriber below may only come once the queue is empty; otherwise it could get messages
  // live, without the retained flag that is checked.
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return p.Counts().queued == 0; }, 5000));

  // A subscriber that comes afterwards gets it all, retained.
  TMqttSubscriber sub(broker.port());
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest("tavlo/main/state").has_value(); }, 5000));
  const std::string configTopic = "homeassistant/sensor/tavlo-test-1/main_ch2/config";
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest(configTopic).has_value(); }, 5000));
  // A broker sets this flag on stored copies it hands to a new subscription, so it proves the
  // messages were kept and not just passed on.
  for (const TMqttReceived& m : sub.Messages()) EXPECT_TRUE(m.retained) << m.topic;
  const QJsonObject state = Json(*sub.Latest("tavlo/main/state"));
  EXPECT_EQ(state["ch2"].toDouble(), 21.4);
  EXPECT_EQ(state["ch3"].toDouble(), 65.3);
  // Cut after the seconds because the offset behind them depends on the time zone of the machine.
  // Cycle 1 is one second after 14:02:06.
  EXPECT_EQ(state["time"].toString().left(19), "2027-01-03T14:02:07");
  EXPECT_EQ(Json(*sub.Latest(configTopic))["device_class"].toString(), "temperature");
  EXPECT_EQ(Json(*sub.Latest("homeassistant/sensor/tavlo-test-1/main_ch3/config"))["device_class"].toString(),
            "humidity");
  EXPECT_EQ(sub.Latest("tavlo/status"), "online");
  EXPECT_EQ(sub.Latest("tavlo/main/availability"), "online");
  const TMqttCounts c = p.Counts();
  EXPECT_TRUE(c.connected);
  EXPECT_GE(c.sent, 6);  // status, availability, two configs, availability, state
  EXPECT_EQ(c.dropped, 0);

  // A failed due fetch: offline; the next good one: online again.
  p.AfterFetch(Reading(2, {}, false));
  // The same subscriber stays on from here, so these changes reach it live.
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest("tavlo/main/availability") == "offline"; }, 5000));
  p.AfterFetch(Reading(3, {{2, "21.5"}, {3, "65.0"}}));
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest("tavlo/main/availability") == "online"; }, 5000));

  // The stop says offline for the device and for Tavlo, in time.
  QElapsedTimer t;
  t.start();
  p.Stop(300);
  // Stop was given 300 ms; the other 100 ms are slack for a busy machine.
  EXPECT_LT(t.elapsed(), 400);
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest("tavlo/status") == "offline"; }, 5000));
  // Looked up without a wait, so it counts on the device's offline going out before the one on
  // tavlo/status.
  EXPECT_EQ(sub.Latest("tavlo/main/availability"), "offline");
  EXPECT_FALSE(p.Counts().connected);
  // The hub has been told of every channel: the working folder keeps them.
  const std::string announced = ReadFileBytes(work.file(KMqttAnnouncedFileName));
  EXPECT_NE(announced.find(configTopic + "\n"), std::string::npos) << announced;
}

// Discovery= empty: the readings and availability go out, nothing is
// announced, and what a run with discovery announced is taken back.
TEST(MqttPublisher, WithoutDiscoveryNothingIsAnnounced) {
  TMqttBroker broker;
  ASSERT_TRUE(broker.Up()) << broker.Why();
  TempDir work;
  const std::string config = "homeassistant/sensor/tavlo-test-8/main_ch2/config";
  {
    // The inner block ends the first publisher before the second one starts: both use the same
    // client id, and a broker closes the older of two connections that share one.
    TNotes notes;
    TMqttPublisher p(SettingsFor(broker.port()), "tavlo-test-8", work.path(), "0.1", notes.Say());
    p.Announce(std::vector<TMqttDevice>{Device({{2, "A", "W", 0}})});
    p.Start();
    ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return p.Connected() && p.Counts().queued == 0; }, 5000));
    p.Stop();
  }
  TNotes notes;
  TMqttSettings s = SettingsFor(broker.port());
  // Same client id and working folder as before, so the file of announced topics tells this run
  // what to take back. The other prefix keeps its messages apart from those the first run left.
  s.discovery.clear();
  s.prefix = "lab/tavlo";
  TMqttPublisher p(s, "tavlo-test-8", work.path(), "0.1", notes.Say());
  p.Announce(std::vector<TMqttDevice>{Device({{2, "A", "W", 0}})});
  p.Start();
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return p.Connected(); }, 5000)) << notes.Text();
  p.AfterFetch(Reading(1, {{2, "3.5"}}));
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return p.Counts().queued == 0; }, 5000));
  TMqttSubscriber sub(broker.port(), "#");
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest("lab/tavlo/main/state").has_value(); }, 5000));
  EXPECT_EQ(sub.Latest("lab/tavlo/main/availability"), "online");
  // Topics under tavlo/ are what the first run left on the broker; apart from them only the new
  // prefix may turn up, and nothing under homeassistant/.
  for (const TMqttReceived& m : sub.Messages())
    EXPECT_TRUE(m.topic.starts_with("lab/tavlo/") || m.topic.starts_with("tavlo/")) << m.topic;
  // An empty retained message removes the stored one, so a new subscriber gets nothing on this
  // topic.
  EXPECT_FALSE(sub.Latest(config).has_value());
  // Taken off the list as well, so a later start has nothing left to withdraw.
  EXPECT_EQ(ReadFileBytes(work.file(KMqttAnnouncedFileName)).find(config), std::string::npos);
}

// 20,000 readings while the broker is away: the queue stays at its cap, the
// oldest readings go and are counted, the full queue is said once, and the
// trouble once; when the broker comes the rest go out, the retained state is
// the newest and the end is said with what was sent.
TEST(MqttPublisher, ABrokerAwayCostsBoundedMemoryAndItsReturnSendsWhatWaited) {
  // Started and then stopped, so the port is one that nobody listens on now and the broker can
  // come back on later.
  TMqttBroker broker;
  ASSERT_TRUE(broker.Up()) << broker.Why();
  broker.Stop();
  TNotes notes;
  TMqttPublisher p(SettingsFor(broker.port()), "tavlo-test-2", "", "0.1", notes.Say());
  p.Announce(std::vector<TMqttDevice>{Device({{2, "T", "W", 0}})});
  QElapsedTimer sinceStart;
  sinceStart.start();
  p.Start();
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return notes.Count(TMqttNote::TKind::Trouble) > 0; }, 5000));
  EXPECT_EQ(notes.Count(TMqttNote::TKind::Trouble, "MQTT broker 127.0.0.1:" + std::to_string(broker.port()) +
                                                       ": connection refused; trying again in 1 s"),
            1)
      << notes.Text();
  constexpr int KReadings = 20000;
  // Each reading holds its own number as the value, so the state found at the end tells which
  // reading was the last.
  for (int i = 1; i <= KReadings; ++i) p.AfterFetch(Reading(i, {{2, std::to_string(i)}}));
  TMqttCounts c = p.Counts();
  EXPECT_EQ(c.queued, static_cast<int64_t>(KMqttQueueMax));
  // One place of the queue is the device's availability.
  EXPECT_EQ(c.dropped, KReadings - static_cast<int64_t>(KMqttQueueMax) + 1);
  EXPECT_EQ(notes.Count(TMqttNote::TKind::Trouble, "the oldest readings waiting are dropped"), 1) << notes.Text();
  // As many again cost no more memory: the queue is full, not growing.
  const auto facts = ReadProcessFacts();
  for (int i = KReadings + 1; i <= 2 * KReadings; ++i) p.AfterFetch(Reading(i, {{2, std::to_string(i)}}));
  if (facts) {
    // Less than 1 MiB more for another 20,000 readings. Where ReadProcessFacts gives nothing there
    // is no figure to compare, and the check is left out.
    EXPECT_LT(ReadProcessFacts()->residentBytes - facts->residentBytes, 1 << 20);
  }
  EXPECT_EQ(p.Counts().queued, static_cast<int64_t>(KMqttQueueMax));
  // The count goes on from the first round: 40,000 readings in, one place less than the cap still
  // waiting, the rest dropped.
  EXPECT_EQ(p.Counts().dropped, 2 * KReadings - static_cast<int64_t>(KMqttQueueMax) + 1);
  EXPECT_EQ(notes.Count(TMqttNote::TKind::Trouble, "the oldest readings waiting are dropped"), 1) << notes.Text();
  c = p.Counts();
  // Tried again and again meanwhile, said once.
  QTest::qWait(3500);
  // The wait is longer than the first two new tries take, due 1 s and 3 s after the start, so the
  // same trouble has come up again by now without a second note.
  EXPECT_EQ(notes.Count(TMqttNote::TKind::Trouble, "connection refused"), 1) << notes.Text();

  ASSERT_TRUE(broker.Start()) << broker.Why();
  // The gaps between tries double, so the wait after the return depends on how long the broker was
  // away. Away for 8 s, the tries at 1, 3 and 7 s failed and the next is due at 15 s: 7 s after
  // the return, within the 8 s plus 1.5 s allowed below.
  const qint64 downFor = sinceStart.elapsed();
  QElapsedTimer back;
  back.start();
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return p.Connected(); }, 30000)) << notes.Text();
  // Tried at 1, 3, 7, 15 s...: the next try after the broker came back was
  // due no later than the time it had been away and a second.
  EXPECT_LE(back.elapsed(), downFor + 1500);
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return p.Counts().queued == 0; }, 30000)) << notes.Text();
  std::cerr << "back after " << back.elapsed() << " ms, down " << downFor << " ms\n";
  // Taken again once the queue is empty; the number dropped is compared with the closing note
  // further down.
  c = p.Counts();
  EXPECT_GE(c.sent, static_cast<int64_t>(KMqttQueueMax));
  TMqttSubscriber sub(broker.port(), "tavlo/main/state");
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest("tavlo/main/state").has_value(); }, 5000));
  // The last reading was number 40,000. Were the newest dropped in place of the oldest, or the
  // order lost, another number would be retained.
  EXPECT_EQ(Json(*sub.Latest("tavlo/main/state"))["ch2"].toInt(), 2 * KReadings);
  // Every reading was either sent or dropped and counted.
  ASSERT_EQ(notes.Count(TMqttNote::TKind::Over, " readings that waited were sent"), 1) << notes.Text();
  std::smatch m;
  const std::string text = notes.Text();
  // The first group is the number sent, the second the number dropped.
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(; (\d+) readings that waited were sent; (\d+) older ones)")))
      << text;
  // Availability messages are not in these two numbers, so they add up to the 40,000 readings
  // exactly.
  EXPECT_EQ(std::stoll(m[1]) + std::stoll(m[2]), 2 * KReadings);
  EXPECT_EQ(std::stoll(m[2]), c.dropped);
  EXPECT_EQ(notes.Count(TMqttNote::TKind::Over, "older ones were dropped"), 1) << notes.Text();
}

TEST(MqttPublisher, SignsInWithItsPasswordAndSaysARefusalWithoutIt) {
  TMqttBroker broker({"tavlo", "s3cret-pw"});
  ASSERT_TRUE(broker.Up()) << broker.Why();
  // The same broker for both, so the password is the only thing that differs between the two
  // cases.
  for (const std::string password : {"s3cret-pw", "wrong-pw"}) {
    SCOPED_TRACE(password);
    TNotes notes;
    TMqttSettings s = SettingsFor(broker.port());
    s.user = "tavlo";
    s.password = password;
    TMqttPublisher p(s, "tavlo-test-3", "", "0.1", notes.Say());
    // No device is announced: the sign-in needs none.
    p.Start();
    if (password == "s3cret-pw") {
      EXPECT_TRUE(TMqttSubscriber::WaitFor([&] { return p.Connected(); }, 5000)) << notes.Text();
    } else {
      ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return notes.Count(TMqttNote::TKind::Trouble) > 0; }, 5000));
      EXPECT_EQ(notes.Count(TMqttNote::TKind::Trouble, "the broker refused the sign-in"), 1) << notes.Text();
      EXPECT_FALSE(p.Connected());
    }
    // Holds for the wrong password too; a mistyped one is often close to the real one.
    EXPECT_EQ(notes.Text().find(password), std::string::npos) << notes.Text();
  }
}

// The broker's certificate names "localhost"; Tavlo connects to its numeric
// address and checks the certificate against the name it was given.
TEST(MqttPublisher, OverTlsTheCertificateIsCheckedAgainstTheNameGiven) {
  TMqttBroker broker({"", "", true, "localhost"});
  ASSERT_TRUE(broker.Up()) << broker.Why();
  // Both names reach the same broker with the same CA file, so the name is what makes the second
  // case fail.
  const struct {
    std::string host;
    bool connects;
  } cases[] = {{"localhost", true}, {"127.0.0.1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TNotes notes;
    TMqttSettings s = SettingsFor(broker.port());
    s.host = c.host;
    s.tls = true;
    s.caFile = broker.CaFile();
    TMqttPublisher p(s, "tavlo-test-4", "", "0.1", notes.Say());
    p.Start();
    if (c.connects) {
      EXPECT_TRUE(TMqttSubscriber::WaitFor([&] { return p.Connected(); }, 5000)) << notes.Text();
      // Sends a reading as well, to show that messages pass over TLS and not only the sign-in.
      p.AfterFetch(Reading(1, {{2, "1.5"}}));
      EXPECT_TRUE(TMqttSubscriber::WaitFor([&] { return p.Counts().queued == 0; }, 5000));
    } else {
      ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return notes.Count(TMqttNote::TKind::Trouble) > 0; }, 5000));
      EXPECT_EQ(notes.Count(TMqttNote::TKind::Trouble, "certificate is not accepted"), 1) << notes.Text();
      EXPECT_FALSE(p.Connected());
    }
  }
}

// A broker that takes the connection and never answers the sign-in (nor,
// over TLS, the handshake): given up after a keepalive, said once, tried
// again after the backoff, and no processor time spent waiting.
TEST(MqttPublisher, ASignInWithoutAnswerIsGivenUpAndTriedAgainLater) {
  TempDir dir;
  std::string said;
  ASSERT_TRUE(MakeSelfSignedCertificate(dir.path(), said)) << said;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    // One server for each case, so the connections counted below belong to this publisher alone.
    TLoopbackServer silent(TLoopbackReply("", TLoopbackReply::TEnd::Hold));
    TNotes notes;
    TMqttSettings s = SettingsFor(silent.port());
    if (tls) {
      s.tls = true;
      // The server does not get as far as showing a certificate; the file is there so that the
      // publisher has a CA to start TLS with.
      s.caFile = dir.file("cert.pem");
    }
    TMqttPublisher p(s, "tavlo-test-5", "", "0.1", notes.Say());
    QElapsedTimer t;
    t.start();
    // std::clock counts the processor time of the whole process, so a publisher that waits in a
    // busy loop would show up here. The wait lasts about 5 s and less than half a second of it may
    // be work.
    const std::clock_t cpu = std::clock();
    p.Start();
    ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return notes.Count(TMqttNote::TKind::Trouble) > 0; }, 10000));
    EXPECT_LT(static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC, 0.5);
    EXPECT_GE(t.elapsed(), 3500);  // a keepalive, on the library's clock of whole seconds
    EXPECT_EQ(notes.Count(TMqttNote::TKind::Trouble, "no answer to the sign-in within 5 s"), 1) << notes.Text();
    // A second connection is the next try, which is due about 1 s after giving up.
    ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return silent.connectionCount() >= 2; }, 3000));
    EXPECT_FALSE(p.Connected());
    QElapsedTimer stop;
    stop.start();
    // Stopped while the new try may be hanging unanswered as well: Stop has to keep to its 300 ms
    // even then.
    p.Stop(300);
    EXPECT_LT(stop.elapsed(), 400);
  }
}

// What an earlier run announced and this one no longer has is made empty, so
// the hub forgets it; the file of what was announced is the program's own
// and a link at its name is not followed.
TEST(MqttPublisher, AChannelGoneSinceTheLastRunIsForgottenByTheHub) {
  TMqttBroker broker;
  ASSERT_TRUE(broker.Up()) << broker.Why();
  TempDir work, elsewhere;
  const std::string target = elsewhere.file("precious.txt");
  WriteFileAtomically(target, "keep me\n");
  // A link waits where the publisher will write its list. If it were followed, the file in the
  // other folder would be overwritten.
  std::filesystem::create_symlink(target, work.file(KMqttAnnouncedFileName));
  const std::string ch3 = "homeassistant/sensor/tavlo-test-6/main_ch3/config";
  {
    TNotes notes;
    TMqttPublisher p(SettingsFor(broker.port()), "tavlo-test-6", work.path(), "0.1", notes.Say());
    // Both channels are announced. The runs after this one use the same client id and folder, so
    // they find the list written here.
    p.Announce(std::vector<TMqttDevice>{Device({{2, "A", "", 0}, {3, "B", "", 0}})});
    p.Start();
    ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return p.Connected() && p.Counts().queued == 0; }, 5000));
    p.Stop();
  }
  EXPECT_EQ(ReadFileBytes(target), "keep me\n");
  // The link was replaced by a file of the program's own, and its target kept its text.
  EXPECT_FALSE(std::filesystem::is_symlink(work.file(KMqttAnnouncedFileName)));
  EXPECT_NE(ReadFileBytes(work.file(KMqttAnnouncedFileName)).find(ch3), std::string::npos);
  {
    TMqttSubscriber sub(broker.port(), ch3);
    ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest(ch3).has_value(); }, 5000));
    EXPECT_FALSE(sub.Latest(ch3)->empty());
  }
  // A channel that only comes with a page (channel 1 of a format-code page
  // beside [Channels]) is not forgotten while it has not come yet.
  {
    TNotes notes;
    TMqttPublisher p(SettingsFor(broker.port()), "tavlo-test-6", work.path(), "0.1", notes.Say());
    TMqttDevice d = Device({{2, "A", "", 0}});
    // Channel 3 is not among the channels but named as one that may still come, and that alone
    // keeps its configuration on the broker and its topic in the list.
    d.mayCome = {3};
    p.Announce(std::vector<TMqttDevice>{d});
    p.Start();
    ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return p.Connected() && p.Counts().queued == 0; }, 5000));
    p.Stop();
    TMqttSubscriber sub(broker.port(), ch3);
    ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest(ch3).has_value(); }, 5000));
    EXPECT_FALSE(sub.Latest(ch3)->empty());
    EXPECT_NE(ReadFileBytes(work.file(KMqttAnnouncedFileName)).find(ch3), std::string::npos);
  }
  {
    TNotes notes;
    TMqttPublisher p(SettingsFor(broker.port()), "tavlo-test-6", work.path(), "0.1", notes.Say());
    // Now channel 3 is neither announced nor expected, so its configuration is withdrawn.
    p.Announce(std::vector<TMqttDevice>{Device({{2, "A", "", 0}})});
    p.Start();
    ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return p.Connected() && p.Counts().queued == 0; }, 5000));
    p.Stop();
  }
  EXPECT_EQ(ReadFileBytes(work.file(KMqttAnnouncedFileName)).find(ch3), std::string::npos);
  TMqttSubscriber sub(broker.port(), "homeassistant/#");
  ASSERT_TRUE(TMqttSubscriber::WaitFor(
      [&] { return sub.Latest("homeassistant/sensor/tavlo-test-6/main_ch2/config").has_value(); }, 5000));
  // Channel 2's configuration has arrived, but the order of retained messages is not settled, so a
  // leftover one for channel 3 gets another 300 ms to show up.
  QTest::qWait(300);
  EXPECT_FALSE(sub.Latest(ch3).has_value()) << "the broker still holds the gone channel's configuration";
}

// The hub says it is back: its configurations come again, 2 to 5 s later.
TEST(MqttPublisher, TheHubBackOnlineIsToldAgain) {
  TMqttBroker broker;
  ASSERT_TRUE(broker.Up()) << broker.Why();
  TNotes notes;
  TMqttPublisher p(SettingsFor(broker.port()), "tavlo-test-7", "", "0.1", notes.Say());
  p.Announce(std::vector<TMqttDevice>{Device({{2, "A", "W", 0}})});
  p.Start();
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return p.Connected() && p.Counts().queued == 0; }, 5000));
  const std::string topic = "homeassistant/sensor/tavlo-test-7/main_ch2/config";
  TMqttSubscriber sub(broker.port(), "homeassistant/#");
  // The first message on the topic is the broker's retained copy; the one sent anew is counted as
  // the second.
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.On(topic).size() == 1; }, 5000));
  const auto said = std::chrono::steady_clock::now();
  // The subscriber plays the hub here, with the message the hub sends on its status topic when it
  // starts.
  sub.Publish("homeassistant/status", "online");
  // Waits longer than the 5 s allowed, so a configuration that comes a little late fails on the
  // bound below with its measured time.
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.On(topic).size() == 2; }, 6000));
  const auto again = sub.On(topic)[1];
  EXPECT_FALSE(again.retained);  // sent anew, not the broker's copy
  const double after = std::chrono::duration<double>(again.at - said).count();
  EXPECT_GE(after, 2.0);
  EXPECT_LE(after, 5.0);
}

// ---- The windows' run ------------------------------------------------------

using MqttWindows = PollFixture;

// In the windows' own run: each cycle's reading reaches the broker, the
// metrics tell how the pushing goes, and the close says offline.
TEST_F(MqttWindows, EachCycleReachesTheBrokerAndTheCloseSaysOffline) {
  TMqttBroker broker;
  ASSERT_TRUE(broker.Up()) << broker.Why();
  TLoopbackServer device(Ok(ValidPage()));
  TMqttSubscriber sub(broker.port(), "#");
  // The broker's port is known only now, so the settings are written after it is up. The client id
  // is given, so the topics do not depend on the machine's name or the folder.
  WriteSettings("[MainElements]\nIPAddr=" + device.url("") + "\nPage=index.htm\nHowOftenCrudeControl=1\n[MQTT]\nHost=127.0.0.1\nPort=" +
                std::to_string(broker.port()) + "\nPrefix=home/tavlo\nClientId=tavlo-windows\n");
  Start();
  // The publisher exists only when the section was accepted; the next test has the opposite case.
  ASSERT_TRUE(F().mqtt);
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return F().mqtt->Connected(); }, 5000));
  Tick();
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest("home/tavlo/main/state").has_value(); }, 5000));
  const QJsonObject state = Json(*sub.Latest("home/tavlo/main/state"));
  // The time in the message is that of the fixture's clock, so it belongs to the cycle and not to
  // the moment of sending.
  EXPECT_EQ(state["time"].toString().toStdString(), MqttTimeText(clock));
  // Sent as logged, in hundredths; turning it into -22.15 is left to the template in the
  // configuration.
  EXPECT_EQ(state["ch1"].toInt(), -2215);
  EXPECT_EQ(sub.Latest("home/tavlo/main/availability"), "online");
  const std::string metrics = MetricsText(F().PublishSnapshot());
  // The line breaks on both sides make it match a whole line, so neither a help line nor a value
  // such as 10 can pass for it.
  EXPECT_NE(metrics.find("\ntavlo_mqtt_connected 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\ntavlo_mqtt_queue_messages "), std::string::npos) << metrics;
  CloseMain();
  // Once this has come the device's own offline is looked up without a wait, so it has to be sent
  // first, as with Stop above.
  ASSERT_TRUE(TMqttSubscriber::WaitFor([&] { return sub.Latest("home/tavlo/status") == "offline"; }, 5000));
  EXPECT_EQ(sub.Latest("home/tavlo/main/availability"), "offline");
}

// A bad value is said at start with its key; nothing connects, and the
// metrics have no MQTT series.
TEST_F(MqttWindows, ABadValueIsSaidAndLeavesMqttOff) {
  TLoopbackServer device(Ok(ValidPage()));
  WriteSettings("[MainElements]\nIPAddr=" + device.url("") + "\nPage=index.htm\n[MQTT]\nHost=127.0.0.1\nPort=99999\n");
  Start();
  // No publisher is made at all, so there is nothing that could try to connect.
  EXPECT_FALSE(F().mqtt);
  const auto& pane = LogPane();
  // Searched for among the lines, as the pane may hold others; the sentence has to name the key,
  // the value and the range.
  EXPECT_TRUE(std::any_of(pane.begin(), pane.end(), [](const std::string& l) {
    return l.find("[MQTT] Port: \"99999\" is not a port number 1..65535. MQTT is off.") != std::string::npos;
  }));
  // Left out altogether, not published as 0: an alert on the connection then does not fire where
  // MQTT is off.
  EXPECT_EQ(MetricsText(F().PublishSnapshot()).find("tavlo_mqtt"), std::string::npos);
}

}  // namespace
}  // namespace tavlo::test
