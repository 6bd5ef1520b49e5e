// Alerts in the running program: raised and cleared by the cycle's readings
// and the fetches, said in the log, run, counted in the metrics and listed on
// the live page.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "AlertFixture.h"
#include "ProcessGroups.h"
#include "publish/Exposition.h"
#include "publish/PublishFormats.h"
#include "support/EventWait.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

class AlertWindow : public AlertFixture {
protected:
  std::string Metrics() { return MetricsText(F().PublishSnapshot()); }
  // The alert's state as /metrics tells it, read as a scraper reads it:
  // '0', '1', or '?' when absent.
  char Active(const TLabels& labels = {{"alert", "above"}, {"channel", "1"}}) {
    const std::optional<double> v = ParseExposition(Metrics()).Value("tavlo_alert_active", labels);
    return !v ? '?' : *v == 1 ? '1' : *v == 0 ? '0' : 'x';
  }
  bool RunnerIdle() {
    return WaitFor([this] { return !F().alertRunner || (F().alertRunner->Running() == 0 && F().alertRunner->Waiting() == 0); });
  }
};

// The reading rises through the line, stays, and falls back: raised once
// after the third reading beyond 4.0, cleared once at the first below 3.5.
TEST_F(AlertWindow, RiseStayFallRaisesOnceAndClearsOnce) {
  // One write per record: the raise's command may still run beside the clear's.
  const std::string script =
      Script("record.sh", "record=$(echo ---; env | grep '^TAVLO_' | sort)\nprintf '%s\\n' \"$record\" >> \"$1\"\n");
  StartWithAlerts("[Alerts]\nAbove 1=4.0\nHits 1=3\nHysteresis 1=0.5\nRun=" + script + " " +
                  WorkFile("alerts.txt") + "\n");
  EXPECT_EQ(Active(), '0');
  const int values[] = {300, 380, 420, 460, 500, 510, 440, 390, 360, 340, 300, 420};
  std::string marks, active;
  const TDateTime start = clock;
  for (int v : values) {
    const size_t raisedBefore = LogWith("Alert: ").size(), clearedBefore = LogWith("Cleared: ").size();
    TickAt(v);
    const size_t raised = LogWith("Alert: ").size() - raisedBefore, cleared = LogWith("Cleared: ").size() - clearedBefore;
    marks += raised + cleared > 1 ? '!' : raised ? 'R' : cleared ? 'C' : '.';
    active += Active();
  }
  EXPECT_EQ(marks, "....R....C..");
  EXPECT_EQ(active, "000011111000");
  const std::string since = start.addSecs(18).toString("HH:mm").toStdString();
  ASSERT_EQ(LogWith("Alert: ").size(), 1u);
  EXPECT_NE(LogWith("Alert: ")[0].find("Alert: Channel 1 5.00 \xB0""C above 4.0 (3 readings) since " + since),
            std::string::npos)
      << LogWith("Alert: ")[0];
  EXPECT_NE(LogWith("Cleared: ")[0].find("Cleared: Channel 1 3.40 \xB0""C, back below 4.0 after 42 s"),
            std::string::npos)
      << LogWith("Cleared: ")[0];
  EXPECT_EQ(ParseExposition(Metrics()).Value("tavlo_alerts_raised_total"), 1.0);

  ASSERT_TRUE(RunnerIdle());
  const std::vector<std::string> lines = LinesOf(Read(WorkFile("alerts.txt")));
  // The records in whichever order the two commands wrote them; 0 is the raise's.
  std::vector<std::vector<std::string>> records;
  for (const std::string& line : lines) {
    if (line == "---") records.emplace_back();
    else if (!records.empty()) records.back().push_back(line);
  }
  ASSERT_EQ(records.size(), 2u) << ::testing::PrintToString(lines);
  if (std::find(records[0].begin(), records[0].end(), "TAVLO_ALERT=raised") == records[0].end())
    std::swap(records[0], records[1]);
  const auto has = [&records](size_t record, const std::string& line) {
    return std::find(records[record].begin(), records[record].end(), line) != records[record].end();
  };
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "---"), 2);
  // The settings name the host without a scheme; the command gets a whole URL.
  const std::string url = "TAVLO_URL=http://" + device->url("") + "/index.htm";
  for (const std::string& line : {std::string("TAVLO_ALERT=raised"), std::string("TAVLO_VALUE=5.00"),
                                  std::string("TAVLO_CHANNEL=1"), std::string("TAVLO_NAME=Channel 1"),
                                  std::string("TAVLO_UNIT=\xC2\xB0""C"), std::string("TAVLO_LIMIT=4.0"),
                                  std::string("TAVLO_KIND=above"), url})
    EXPECT_TRUE(has(0, line)) << line << "\n" << ::testing::PrintToString(lines);
  EXPECT_TRUE(has(1, "TAVLO_ALERT=cleared"));
  EXPECT_TRUE(has(1, "TAVLO_VALUE=3.40"));
  // The start of the run of readings beyond the line, with its offset.
  const TDateTime since18 = start.addSecs(18);
  EXPECT_TRUE(has(0, "TAVLO_SINCE=" + since18.toOffsetFromUtc(since18.offsetFromUtc()).toString(Qt::ISODate).toStdString()));
  // Alerts are news, not errors.
  EXPECT_EQ(F().stats.errors, 0);
}

TEST_F(AlertWindow, LivePageListsTheActiveAlertAtTheTop) {
  StartWithAlerts("[Alerts]\nAbove 1=4.0\n");
  TickAt(300);
  EXPECT_EQ(PageHtml(F().PublishSnapshot()).find("id=\"alerts\""), std::string::npos);
  TickAt(450);
  const std::string page = PageHtml(F().PublishSnapshot());
  const size_t list = page.find("<ul id=\"alerts\"");
  ASSERT_NE(list, std::string::npos);
  EXPECT_LT(list, page.find("Watched page"));
  EXPECT_NE(page.find("<li>Alert: Channel 1 4.50 &#176;C above 4.0 (1 reading) since", list), std::string::npos);
  EXPECT_NE(ReadingsJson(F().PublishSnapshot()).find("\"active_alerts\":[{\"alert\":\"above\",\"channel\":1,"),
            std::string::npos);
}

TEST_F(AlertWindow, WobblingInsideTheHysteresisRaisesOnceWithoutFlapping) {
  StartWithAlerts("[Alerts]\nAbove 1=4.0\nHysteresis 1=0.5\n");
  for (int v : {410, 380, 420, 360, 430, 355, 400, 351, 440}) TickAt(v);
  EXPECT_EQ(LogWith("Alert: ").size(), 1u);
  EXPECT_EQ(LogWith("Cleared: ").size(), 0u);
  EXPECT_EQ(Active(), '1');
}

// The device unplugged at debug speed: "device silent" once a minute after
// the last good fetch, cleared once by the next one.
TEST_F(AlertWindow, DeviceSilentRaisedOnceAndClearedByTheNextGoodFetch) {
  StartWithAlerts("[Alerts]\nSilent=1\n");
  SetDebug(true);
  TickAt(300);
  const TDateTime lastGood = clock;
  device.reset();  // unplugged: the port refuses
  int ticksToRaise = 0;
  for (int i = 1; i <= 30; ++i) {
    TickAt(300);
    if (ticksToRaise == 0 && !LogWith("Alert: device silent").empty()) ticksToRaise = i;
  }
  EXPECT_EQ(ticksToRaise, 10);  // 60 s after the last good fetch
  const auto raised = LogWith("Alert: device silent");
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_NE(raised[0].find("Alert: device silent for 1 min since " + lastGood.toString("HH:mm").toStdString() +
                           " (" + "127.0.0.1:" + std::to_string(port) + "/index.htm)"),
            std::string::npos)
      << raised[0];
  EXPECT_EQ(Active({{"alert", "silent"}}), '1');
  StartDevice();  // plugged in again, same port
  TickAt(300);
  TickAt(300);
  ASSERT_EQ(LogWith("Cleared: device answers again").size(), 1u);
  EXPECT_NE(LogWith("Cleared: ")[0].find("Cleared: device answers again after 3 min"), std::string::npos);
  EXPECT_EQ(LogWith("Alert: device silent").size(), 1u);
  EXPECT_EQ(Active({{"alert", "silent"}}), '0');
}

// A command that would sleep two minutes holds no cycle back; it is ended
// at the limit and that is said.
TEST_F(AlertWindow, SleepingCommandHoldsNoCycleBackAndIsEnded) {
  SetAlertRunLimitMsForTests(2000, 200);
  StartWithAlerts("[Alerts]\nAbove 1=4.0\nRun=sleep 120\n");
  QElapsedTimer t;
  t.start();
  // Five alerts raised or cleared, each with its own text.
  for (int v : {500, 300, 510, 310, 520}) TickAt(v);
  EXPECT_EQ(F().liCycles, 5);
  EXPECT_LT(t.elapsed(), 1500);
  EXPECT_EQ(F().alertRunner->Running(), KAlertRunMax);
  EXPECT_EQ(F().alertRunner->Waiting(), 1u);
  ASSERT_TRUE(RunnerIdle());
  EXPECT_GE(t.elapsed(), 4000);
  // Each raise and clear is a line of its own; the five commands' ends are
  // one trouble, said once and then counted.
  EXPECT_EQ(LogWith(" Alert: Channel 1 ").size(), 3u) << ::testing::PrintToString(LogPane());
  EXPECT_EQ(LogWith(" Cleared: Channel 1 ").size(), 2u) << ::testing::PrintToString(LogPane());
  EXPECT_EQ(LogWith("The alert command \"sleep 120\" ran longer than 2 s and was ended").size(), 1u)
      << ::testing::PrintToString(LogPane());
  EXPECT_EQ(F().stats.errors, 5) << "each end counted";
}

// Bad entries are said at start, each with its key; the good ones work and
// the logging is what it would be without any.
TEST_F(AlertWindow, BadEntriesAreSaidAtStartAndLoggingGoesOn) {
  StartWithAlerts("[Alerts]\nAbove 1=warm\nBelow 3=1\nSilence=5\nAbove 2=x\n");
  for (const char* key : {"[Alerts] Above 1: not a number", "[Alerts] Below 3: channel 3 is not read",
                          "[Alerts] Silence: not a key", "[Alerts] Above 2: channel 2 is not read"})
    EXPECT_EQ(LogWith(key).size(), 1u) << key;
  EXPECT_EQ(F().alertEngine, nullptr);  // nothing good was left
  for (int i = 0; i < 3; ++i) TickAt(500);
  int records = 0;
  for (const std::string& line : Harvest()) records += line.find(",1,00500,") != std::string::npos;
  EXPECT_EQ(records, 3);
  EXPECT_TRUE(LogWith("Alert:").empty());
}

// A reading hovering at its line, raised and cleared every cycle, with a
// command that leaves work running in the background: the command runs for
// the first five raises and clears, then the flapping is said once and the
// command held until the reading has settled for 15 minutes; no process of
// any command outlives its time, nor Tavlo's stop.
TEST_F(AlertWindow, FlappingReadingHoldsItsCommandAndNoProcessIsLeft) {
  SetAlertRunLimitMsForTests(600, 200);
  const std::string groups = WorkFile("groups.txt");
  const std::string script = Script("leave.sh", "echo \"$$ $TAVLO_ALERT\" >> \"$1\"\nsleep 300 &\nexit 0\n");
  StartWithAlerts("[Alerts]\nAbove 1=4.0\nRun=" + script + " " + groups + "\n");
  const auto started = [&] { return FileExists(groups) ? TMemo::SplitLines(ReadFileBytes(groups)) : std::vector<std::string>{}; };
  for (int i = 0; i < 40; ++i) TickAt(i % 2 ? 300 : 500);
  ASSERT_TRUE(WaitFor([&] { return started().size() == 10; }, 5000)) << started().size();
  EXPECT_EQ(LogWith(" Alert: Channel 1 ").size(), 5u);
  EXPECT_EQ(LogWith(" Cleared: Channel 1 ").size(), 5u);
  ASSERT_EQ(LogWith("Channel 1 flaps around 4.0: 6 alerts in ").size(), 1u) << ::testing::PrintToString(LogPane());
  ASSERT_TRUE(WaitFor([&] { return F().alertRunner->Groups() == 0; }, 5000));
  for (const std::string& line : started())
    EXPECT_TRUE(WaitFor([&] { return GroupMembers(std::atoi(line.c_str())).empty(); }, 1000)) << line;

  // Above the line for 15 minutes: settled raised, and the command, last
  // told of a clear, is told.
  for (int i = 0; i < 151; ++i) TickAt(500);
  ASSERT_EQ(LogWith("Settled: Channel 1 5.00 \xB0""C above 4.0 since ").size(), 1u) << ::testing::PrintToString(LogPane());
  ASSERT_TRUE(WaitFor([&] { return started().size() == 11; }, 5000));
  EXPECT_NE(started().back().find(" raised"), std::string::npos) << started().back();
  const int last = std::atoi(started().back().c_str());
  EXPECT_TRUE(WaitFor([&] { return GroupMembers(last).size() == 1; }, 1000)) << "its background work runs on";
  DestroyTavloForms();
  EXPECT_TRUE(WaitFor([&] { return GroupMembers(last).empty(); }, 500)) << "none after the stop";
}

}  // namespace
