// The [Alerts] section as a value: what it asks for, and every bad entry
// reported with its key and its alert left out.
#include <gtest/gtest.h>

#include "alert/AlertRules.h"
#include "app/Settings.h"
#include "decode/Channels.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

// Checks how ini text becomes alert settings and error messages. Most cases pass their text
// through SettingsOf, which writes it to a temporary file and reads it back by way of TIniFile and
// ReadSettingsFrom, so parsing is tested along with the rules. They then compare s.alerts, the
// lines that were accepted, with s.messages, the complaints. Whether a channel is read at all
// decides if its alerts are accepted, so the [Channels] text put before [Alerts] matters to the
// results.
TSettings SettingsOf(const std::string& text) {
  TempDir dir;
  WriteFileAtomically(dir.file("Tavloini.txt"), text);
  return ReadSettingsFrom(TIniFile(dir.file("Tavloini.txt")));
}

// Makes channel 2 a channel that is read; without it, entries for 2 would be refused as those for
// 5 are. It ends inside [Channels], so a case can append another Read line before opening
// [Alerts].
const std::string KHumidity = "[Channels]\nRead 2=regex:Humidity: ([0-9.]+)\nName 2=Humidity\nUnit 2=%\n";

TEST(AlertRules, GoodSectionGivesLinesSilenceAndCommand) {
  const TSettings s = SettingsOf(KHumidity +
                                 "[Alerts]\nAbove 1=4,0\nHits 1=3\nHysteresis 1=0.5\nBelow 1=-30\n"
                                 "Below 2=20\nSilent=1.5\nRun=/bin/echo \"two words\"\n");
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(s.messages.empty()) << s.messages.front();
  const TAlertRules& r = s.alerts;
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0].kind, TAlertKind::Above);
  EXPECT_EQ(r.lines[0].channel, 1);
  EXPECT_DOUBLE_EQ(r.lines[0].limit, 4.0);
  EXPECT_EQ(r.lines[0].limitText, "4.0");  // the comma read as a decimal point
  EXPECT_EQ(r.lines[0].hits, 3);
  EXPECT_DOUBLE_EQ(r.lines[0].hysteresis, 0.5);
  EXPECT_EQ(r.lines[1].kind, TAlertKind::Below);
  EXPECT_EQ(r.lines[1].hits, 3);  // Hits and Hysteresis are the channel's
  EXPECT_EQ(r.lines[2].channel, 2);
  // Channel 2 has no Hits or Hysteresis of its own, so it shows the defaults, 1 and 0, and that
  // channel 1's values do not spill over.
  EXPECT_EQ(r.lines[2].hits, 1);
  EXPECT_DOUBLE_EQ(r.lines[2].hysteresis, 0);
  EXPECT_DOUBLE_EQ(r.silentMinutes, 1.5);
  // The quotes are still there: the settings keep the command as written and do not split it into
  // words.
  EXPECT_EQ(r.run, "/bin/echo \"two words\"");
}

TEST(AlertRules, NoSectionAsksForNothing) {
  const TSettings s = SettingsOf("[MainElements]\nIPAddr=127.0.0.1:1\n");
  EXPECT_FALSE(s.alerts.present);
  EXPECT_TRUE(s.alerts.Empty());
  EXPECT_TRUE(s.messages.empty());
}

// Channel 1 is always read; the others only with a working Read n.
TEST(AlertRules, ChannelsReadAreOneAndTheWorkingNamedOnes) {
  TempDir dir;
  // Read 3 has an unclosed parenthesis and drops out. Read 1 names a channel that is read anyway,
  // and must not put 1 in the list twice.
  WriteFileAtomically(dir.file("t.ini"), "[Channels]\nRead 2=regex:(x)\nRead 3=regex:((bad)\nRead 1=json:/a\n");
  const TChannelsSettings c = ReadChannelsSettings(TIniFile(dir.file("t.ini")));
  EXPECT_EQ(ChannelsRead(c), (std::vector<int>{1, 2}));
  EXPECT_EQ(ChannelsRead(TChannelsSettings{}), (std::vector<int>{1}));
}

TEST(AlertRules, EachBadEntryIsReportedWithItsKeyAndItsAlertLeftOut) {
  struct TCase {
    std::string section;              // the [Alerts] lines
    std::string key;                  // the key the message names
    std::string says;                 // and part of what it says
    std::vector<int> channelsLeft;    // the channels whose lines stay
  };
  // A bad Hits or Hysteresis takes the channel's Above line with it, though that line is good by
  // itself. In the third case every reading is above 10 or below 20, so both lines go while one
  // message names Below 2. A bad Silent or Run costs no channel its line.
  const TCase cases[] = {
      {"Above 2=warm\nAbove 1=4", "[Alerts] Above 2", "not a number: \"warm\"", {1}},
      {"Below 2=\nAbove 1=4", "[Alerts] Below 2", "not a number: \"\"", {1}},
      {"Above 2=10\nBelow 2=20\nAbove 1=4", "[Alerts] Below 2", "is above Above 2", {1}},
      {"Above 2=10\nHits 2=0\nAbove 1=4", "[Alerts] Hits 2", "not a whole number from 1", {1}},
      {"Above 2=10\nHits 2=2.5", "[Alerts] Hits 2", "not a whole number from 1", {}},
      {"Above 2=10\nHysteresis 2=-1", "[Alerts] Hysteresis 2", "negative", {}},
      {"Above 2=10\nHysteresis 2=lots", "[Alerts] Hysteresis 2", "not a number", {}},
      {"Hits 2=3\nAbove 1=4", "[Alerts] Hits 2", "no Above 2 or Below 2", {1}},
      {"Abov 2=3\nAbove 1=4", "[Alerts] Abov 2", "not a key of this section", {1}},
      {"Above 32=3\nAbove 1=4", "[Alerts] Above 32", "not a key of this section", {1}},
      {"Above 5=3\nAbove 1=4", "[Alerts] Above 5", "channel 5 is not read", {1}},
      {"Above 3=3\nAbove 1=4", "[Alerts] Above 3", "channel 3 is not read", {1}},  // its Read does not compile
      {"Silent=soon\nAbove 1=4", "[Alerts] Silent", "not a number", {1}},
      {"Silent=-2\nAbove 1=4", "[Alerts] Silent", "negative", {1}},
      {"Run=   \nAbove 1=4", "[Alerts] Run", "no command given", {1}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.section);
    // Read 3 does not compile, which the Above 3 case relies on; it is added for all cases alike.
    const TSettings s = SettingsOf(KHumidity + "Read 3=regex:((\n[Alerts]\n" + c.section + "\n");
    std::vector<std::string> alerts;
    // Keeps complaints from other sections, such as one about Read 3, out of the count.
    for (const std::string& m : s.messages)
      if (m.find("[Alerts]") != std::string::npos) alerts.push_back(m);
    // One bad entry gives one message, even where it also removes other lines of its channel.
    ASSERT_EQ(alerts.size(), 1u) << (alerts.empty() ? "" : alerts[0] + " / " + alerts.back());
    // rfind with position 0 can match only at the start, so 0 means the message begins with this
    // text, for example "Error in ini file [Alerts] Hits 2: ".
    EXPECT_EQ(alerts[0].rfind("Error in ini file " + c.key + ": ", 0), 0u) << alerts[0];
    EXPECT_NE(alerts[0].find(c.says), std::string::npos) << alerts[0];
    std::vector<int> left;
    for (const TAlertLine& l : s.alerts.lines) left.push_back(l.channel);
    EXPECT_EQ(left, c.channelsLeft);
  }
}

}  // namespace
