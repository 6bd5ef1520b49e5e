// What Prometheus itself says of the metrics and of the shipped alert rules,
// and the process facts beside them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "publish/Exposition.h"
#include "publish/ProcessFacts.h"
#include "publish/Promtool.h"
#include "publish/PublishFormats.h"
#include "support/TempDir.h"

namespace tavlo::test {
namespace {

// Built from the source folder given at compile time, so the test finds the rules from whatever
// folder it is run in.
const std::string KRulesFile = TAVLO_SOURCE_DIR "/dist/tavlo.rules.yml";

// A snapshot with a series of every kind: channel 1, named channels in
// converted, chosen and unknown units and none, failures of several reasons,
// a filled histogram and this process's facts.
TPublishSnapshot Everything() {
  TPublishSnapshot s;
  s.cycles = 12;
  s.fetches = 10;
  s.fetchFailures = 3;
  s.recordsLogged = 4;
  s.recordsPending = 2;
  s.errors = 4;
  s.version = "1.2.3";
  s.watchedUrl = "http://ann@127.0.0.1:8080/index.htm";
  s.deviceUp = true;
  // The numbers agree with the totals above: 2 timeouts and 1 status make the 3 fetch failures,
  // and the decode failure brings them to the 4 errors.
  s.failuresByReason[static_cast<size_t>(TFetchFailure::Timeout)] = 2;
  s.failuresByReason[static_cast<size_t>(TFetchFailure::Status)] = 1;
  s.failuresByReason[static_cast<size_t>(TFetchFailure::Decode)] = 1;
  for (double seconds : {0.003, 0.2, 1.7, 95.0}) s.fetchDurations.Observe(seconds);
  s.process = ReadProcessFacts();
  TPublishedReading r;
  r.msSinceEpoch = 1765717500250;
  r.localTime = "2025-12-14 13:05:00";
  r.channels.push_back({1, -2215, 1});
  r.fieldTenths1 = 214;
  r.fieldTenths2 = 652;
  // Values are text as read, in the channel's own unit. The degree sign is the single byte B0
  // here, split from the C or F that would otherwise extend the hex escape.
  r.named = {{2, "Temperature", "\xB0" "C", "21.4"}, {3, "Humidity", "%", "65.3"},
             {4, "Pressure", "hPa", "1013.2"},       {5, "Outside", "\xB0" "F", "50"},
             {6, "CO2", "ppm", "412"},               {7, "Count", "", "9"},
             {0, "Wind", "m/s", "3.5"}};
  std::vector<TChannelMetricSpec> specs;
  // Only channel 0 gets a chosen name; an empty one leaves the name to the unit.
  for (const auto& c : r.named) specs.push_back({c.channel, c.unit, c.channel == 0 ? "wind_speed_mps" : ""});
  const std::vector<TChannelMetric> metrics = ChannelMetrics(specs);
  // Results are matched to channels by position, so specs must keep the order of r.named. The
  // value text stays unconverted and the scale and offset travel beside it.
  for (size_t i = 0; i < metrics.size(); ++i) {
    EXPECT_EQ(metrics[i].problem, "");
    r.named[i].metric = metrics[i].name;
    r.named[i].scale = metrics[i].scale;
    r.named[i].offset = metrics[i].offset;
  }
  s.reading = r;
  return s;
}

TEST(Promtool, TheMetricsPassItsLint) {
  if (!HavePromtool()) GTEST_SKIP() << "promtool is not installed (tools/setup.sh installs it)";
  TPublishSnapshot none;
  none.version = "1.2.3";
  // The second snapshot is that of a program which has read nothing yet; its text has to pass as
  // well.
  for (const TPublishSnapshot& s : {Everything(), none}) {
    const std::string text = MetricsText(s);
    const TPromtool check = Promtool({"check", "metrics"}, text);
    EXPECT_EQ(check.code, 0) << check.out << "\n" << text;
    EXPECT_EQ(check.out, "") << text;
  }
  // The lint passed something worth checking.
  const TExposition e = ParseExposition(MetricsText(Everything()));
  for (const char* name : {"tavlo_reading_celsius", "tavlo_reading_ratio", "tavlo_reading_pascals", "tavlo_reading_ppm",
                           "tavlo_reading", "wind_speed_mps", "tavlo_fetch_duration_seconds", "process_cpu_seconds_total",
                           "process_resident_memory_bytes", "process_open_fds", "process_start_time_seconds"})
    EXPECT_NE(e.Family(name), nullptr) << name;
  // 50 °F is (50 - 32) * 5 / 9 = 10 °C, which shows that both scale and offset are applied.
  EXPECT_EQ(e.Value("tavlo_reading_celsius", {{"channel", "5"}, {"name", "Outside"}}), 10);
  // Channels 2 and 5 give two of the samples, the latter converted from °F; the third is the
  // reading of channel 1.
  EXPECT_EQ(e.Family("tavlo_reading_celsius")->samples.size(), 3u);
}

// With devices of the devices/ folder every device's series names it, the
// first device's as "main", and the lint has nothing to say.
TEST(Promtool, EveryDevicesSeriesIsLabelledAndPassesTheLint) {
  if (!HavePromtool()) GTEST_SKIP() << "promtool is not installed (tools/setup.sh installs it)";
  TPublishSnapshot s = Everything();
  s.alerts = {{"above", 2, true, "Alert: hot"}, {"silent", -1, false, ""}};
  TPublishedDevice freezer = MainDeviceOf(s);
  freezer.name = "freezer";
  freezer.watchedUrl = "127.0.0.1:9/status.json";
  freezer.up = false;
  freezer.fetchDurations.Observe(0.2);
  TPublishedDevice silent;
  silent.name = "silent";
  silent.watchedUrl = "127.0.0.1:10/";
  s.deviceMetrics = {freezer, silent};
  const std::string text = MetricsText(s);
  const TPromtool check = Promtool({"check", "metrics"}, text);
  EXPECT_EQ(check.code, 0) << check.out << "\n" << text;
  EXPECT_EQ(check.out, "") << text;
  const TExposition e = ParseExposition(text);
  for (const char* device : {"main", "freezer", "silent"}) {
    EXPECT_TRUE(e.Value("tavlo_device_up", {{"device", device}}).has_value()) << device;
    EXPECT_TRUE(e.Value("tavlo_fetches_total", {{"device", device}}).has_value()) << device;
  }
  EXPECT_EQ(e.Value("tavlo_device_up", {{"device", "freezer"}}), 0);
  EXPECT_EQ(e.Value("tavlo_reading_celsius", {{"device", "freezer"}, {"channel", "5"}, {"name", "Outside"}}), 10);
  EXPECT_EQ(e.Value("tavlo_fetch_duration_seconds_count", {{"device", "freezer"}}),
            static_cast<double>(s.fetchDurations.count + 1));
  EXPECT_EQ(e.Value("tavlo_alert_active", {{"device", "main"}, {"alert", "above"}, {"channel", "2"}}), 1);
  // A per-device series without its device label would be a series of
  // nobody's: there is none.
  for (const auto& family : {"tavlo_device_up", "tavlo_fetches_total", "tavlo_fetch_failures_total", "tavlo_datum"})
    for (const auto& sample : e.Family(family)->samples)
      EXPECT_TRUE(sample.labels.count("device")) << family;
}

// Every unit of the table and units as odd as devices and people write
// them: each gives a name Prometheus's checks take without a word.
TEST(Promtool, EveryUnitGivesANameTheLintTakes) {
  if (!HavePromtool()) GTEST_SKIP() << "promtool is not installed (tools/setup.sh installs it)";
  std::vector<std::string> units = KnownMetricUnits();
  const std::string odd[] = {
      "\xC2\xB5g/m\xC2\xB3", "mm/h", "\xC2\xB5S/cm", "count", "m\"\\", "ppm", "dB", "lx", "",
      "!@#$%^&*()_+-=[]{}|;:,.<>?/~` '\"\\!@#$%^&*()_+-=[]{}|;:,.<>?/",  // 60 characters of symbols
      "total", "sum", "bucket", "info", "created", "gauge", "h", "s", "ms", "sec", "d", "m", "B", "kB/s", "MB",
      "kWh/d", "minutes", "hours", "kilograms", "millikelvin", "fahrenheit", "inches", "bits/s", "m/s\xC2\xB2",
      "\xCE\xA9", "N\xC2\xB7m", "%/h", "1/min", "pH", "NTU", "mg/l", "camelCase", "a:b", "x_count", "__",
  };
  ASSERT_EQ(std::string(odd[9]).size(), 60u);
  units.insert(units.end(), std::begin(odd), std::end(odd));
  TPublishSnapshot s;
  s.version = "1.2.3";
  TPublishedReading r;
  r.hasFields = false;
  int channel = 0;
  std::set<std::string> names;
  for (const std::string& unit : units) {
    SCOPED_TRACE(unit);
    // Each alone, as it is named when it is the only channel in its unit.
    const TChannelMetric m = ChannelMetrics({{channel, unit, ""}})[0];
    EXPECT_EQ(m.problem, "");
    ASSERT_FALSE(m.name.empty());
    EXPECT_EQ(MetricNameProblem(m.name), "") << m.name;
    names.insert(m.name);
    r.named.push_back({channel++, "Reading", SettingsTextAsLatin1(unit), "1.5", m.name, m.scale, m.offset});
  }
  s.reading = r;
  const std::string text = MetricsText(s);
  const TPromtool check = Promtool({"check", "metrics"}, text);
  EXPECT_EQ(check.code, 0) << check.out << "\n" << text;
  EXPECT_EQ(check.out, "") << text;
  // What was checked is all those names.
  const TExposition e = ParseExposition(text);
  for (const std::string& name : names) EXPECT_NE(e.Family(name), nullptr) << name;
  // A name for a unit and one for the same unit with quotes or blanks are one.
  const std::pair<const char*, const char*> same[] = {
      {"m", "m\"\\"}, {"%RH", "% RH"}, {"kWh", " kWh "}, {"\xC2\xB5g/m\xC2\xB3", "\xC2\xB5g / m\xC2\xB3"},
      {"ppm", "'ppm'"}, {"mm/h", "mm / h"}, {"count", "\"count\""}};
  for (const auto& [a, b] : same)
    EXPECT_EQ(ChannelMetrics({{2, a, ""}})[0].name, ChannelMetrics({{2, b, ""}})[0].name) << a << " / " << b;
  // A chosen name the checks would refuse is said, and the unit's used.
  for (const char* chosen : {"windSpeed", "wind_speed_m", "rain_count", "energy_total", "air_gauge", "e_kilowatts_hours"}) {
    const TChannelMetric m = ChannelMetrics({{2, "hPa", chosen}})[0];
    EXPECT_EQ(m.name, "tavlo_reading_pascals") << chosen;
    EXPECT_NE(m.problem.find("Prometheus's checks refuse"), std::string::npos) << m.problem;
  }
}

TEST(Promtool, TheShippedAlertRulesAreValidAndFireWhenTheyShould) {
  if (!HavePromtool()) GTEST_SKIP() << "promtool is not installed (tools/setup.sh installs it)";
  ASSERT_TRUE(std::filesystem::exists(KRulesFile)) << KRulesFile;
  const TPromtool check = Promtool({"check", "rules", QString::fromStdString(KRulesFile)});
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("SUCCESS: 3 rules found"), std::string::npos) << check.out;

  // Instance a: its device stops answering at minute 2 and nothing is read
  // after that, while its failures climb by 10 a minute. Instance b: a
  // failure every 5 minutes and readings all along; nothing fires for it.
  // Instance d: its device never answered, so its last reading's time is
  // the 0 published from the start.
  TempDir dir;
  std::ofstream(dir.file("tavlo.test.yml")) << R"(rule_files:
  - )" << KRulesFile << R"(
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'tavlo_device_up{instance="a",job="tavlo"}'
        values: '1 1 0x20'
      - series: 'tavlo_last_reading_timestamp_seconds{instance="a",job="tavlo"}'
        values: '0 60 120x20'
      - series: 'tavlo_fetch_failures_total{instance="a",job="tavlo",reason="refused"}'
        values: '0 0 0+10x20'
      - series: 'tavlo_fetch_failures_total{instance="a",job="tavlo",reason="status"}'
        values: '0x22'
      - series: 'tavlo_device_up{instance="b",job="tavlo"}'
        values: '1x22'
      - series: 'tavlo_last_reading_timestamp_seconds{instance="b",job="tavlo"}'
        values: '0+60x22'
      - series: 'tavlo_fetch_failures_total{instance="b",job="tavlo",reason="timeout"}'
        values: '0+0.2x22'
      - series: 'tavlo_device_up{instance="c",job="tavlo",device="main"}'
        values: '1x22'
      - series: 'tavlo_device_up{instance="c",job="tavlo",device="freezer"}'
        values: '1 1 1 0x19'
      - series: 'tavlo_last_reading_timestamp_seconds{instance="c",job="tavlo",device="main"}'
        values: '0+60x22'
      - series: 'tavlo_last_reading_timestamp_seconds{instance="c",job="tavlo",device="freezer"}'
        values: '0 60x21'
      - series: 'tavlo_fetch_failures_total{instance="c",job="tavlo",device="main",reason="refused"}'
        values: '0x22'
      - series: 'tavlo_fetch_failures_total{instance="c",job="tavlo",device="freezer",reason="refused"}'
        values: '0+10x22'
      - series: 'tavlo_last_reading_timestamp_seconds{instance="d",job="tavlo"}'
        values: '0x22'
    alert_rule_test:
      - eval_time: 6m
        alertname: TavloDeviceDown
        exp_alerts: []
      - eval_time: 8m
        alertname: TavloDeviceDown
        exp_alerts:
          - exp_labels: {instance: a, job: tavlo, severity: warning}
            exp_annotations:
              summary: Tavlo on a gets no page from its device
              description: The last fetches of the watched page failed for 5 minutes or more.
          - exp_labels: {instance: c, job: tavlo, device: freezer, severity: warning}
            exp_annotations:
              summary: Tavlo on c gets no page from its device freezer
              description: The last fetches of the watched page failed for 5 minutes or more.
      - eval_time: 11m
        alertname: TavloNoReading
        exp_alerts: []
      - eval_time: 12m
        alertname: TavloNoReading
        exp_alerts:
          - exp_labels: {instance: d, job: tavlo, severity: warning}
            exp_annotations:
              summary: Tavlo on d has recorded no reading for 10 minutes
              description: The last reading is 12m 0s old.
      - eval_time: 14m
        alertname: TavloNoReading
        exp_alerts:
          - exp_labels: {instance: a, job: tavlo, severity: warning}
            exp_annotations:
              summary: Tavlo on a has recorded no reading for 10 minutes
              description: The last reading is 12m 0s old.
          - exp_labels: {instance: c, job: tavlo, device: freezer, severity: warning}
            exp_annotations:
              summary: Tavlo on c has recorded no reading of freezer for 10 minutes
              description: The last reading is 13m 0s old.
          - exp_labels: {instance: d, job: tavlo, severity: warning}
            exp_annotations:
              summary: Tavlo on d has recorded no reading for 10 minutes
              description: The last reading is 14m 0s old.
      - eval_time: 3m
        alertname: TavloFetchFailuresRising
        exp_alerts: []
      - eval_time: 12m
        alertname: TavloFetchFailuresRising
        exp_alerts:
          - exp_labels: {instance: a, job: tavlo, severity: info}
            exp_annotations:
              summary: Fetches by Tavlo on a keep failing
              description: 100 failed fetches in the last 15 minutes; the reason label of tavlo_fetch_failures_total says why.
          - exp_labels: {instance: c, job: tavlo, device: freezer, severity: info}
            exp_annotations:
              summary: Fetches by Tavlo on c of freezer keep failing
              description: 120 failed fetches in the last 15 minutes; the reason label of tavlo_fetch_failures_total says why.
)";
  const TPromtool test = Promtool({"test", "rules", QString::fromStdString(dir.file("tavlo.test.yml"))});
  EXPECT_EQ(test.code, 0) << test.out;
  EXPECT_NE(test.out.find("SUCCESS"), std::string::npos) << test.out;
}

// A device that never answered publishes 0 as its last reading's time, so
// at today's clock its age is the whole epoch: the alert must say it never
// read rather than give that age. Evaluated at a clock past 2001, with the
// evaluation step as wide as the clock so promtool needs few steps.
TEST(Promtool, ANeverAnsweringDeviceIsSaidToHaveNoReadingRatherThanAnAge) {
  if (!HavePromtool()) GTEST_SKIP() << "promtool is not installed (tools/setup.sh installs it)";
  TempDir dir;
  std::ofstream(dir.file("never.test.yml")) << R"(rule_files:
  - )" << KRulesFile << R"(
evaluation_interval: 1000000000s
tests:
  - interval: 1000000000s
    input_series:
      - series: 'tavlo_last_reading_timestamp_seconds{instance="d",job="tavlo",device="attic"}'
        values: '0 0 0'
    alert_rule_test:
      - eval_time: 2000000000s
        alertname: TavloNoReading
        exp_alerts:
          - exp_labels: {instance: d, job: tavlo, device: attic, severity: warning}
            exp_annotations:
              summary: Tavlo on d has recorded no reading of attic for 10 minutes
              description: No reading since this Tavlo started.
)";
  const TPromtool test = Promtool({"test", "rules", QString::fromStdString(dir.file("never.test.yml"))});
  EXPECT_EQ(test.code, 0) << test.out;
  EXPECT_NE(test.out.find("SUCCESS"), std::string::npos) << test.out;
}

TEST(ProcessFacts, TellThisProcess) {
  const auto before = ReadProcessFacts();
  ASSERT_TRUE(before.has_value());
  // Three more descriptors are three more in the count.
  int fds[3];
  for (int& fd : fds) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Read while the three are still open; closing them first would bring the count back to where it
  // began.
  const auto during = ReadProcessFacts();
  for (int fd : fds) ::close(fd);
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->openFds, before->openFds + 3);
  // 1 << 20 is 1 MiB, a low floor that still catches a size given in pages or kilobytes for a
  // small process.
  EXPECT_GT(before->residentBytes, 1 << 20);
  EXPECT_GT(before->maxFds, 0);
  // Some time has been spent: a loop that costs a few milliseconds shows.
  volatile double x = 0;
  // x is volatile, so the additions must really be carried out and the loop cannot be optimized
  // away.
  for (int i = 0; i < 20000000; ++i) x = x + i;
  EXPECT_GT(ReadProcessFacts()->cpuSeconds, before->cpuSeconds);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // One second of slack for rounding in the start time.
  EXPECT_LE(before->startTimeSeconds, now + 1);
  // The lower bound catches a time counted from boot instead of from the epoch. It holds as long
  // as the test program started less than an hour ago.
  EXPECT_GT(before->startTimeSeconds, now - 3600);
}

}  // namespace
}  // namespace tavlo::test
