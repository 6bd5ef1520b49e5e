// When alerts are raised and cleared, exactly once each, and what they say.
#include <gtest/gtest.h>

#include "alert/AlertEngine.h"

using namespace tavlo;

namespace {

const TDateTime KStart(QDate(2026, 12, 14), QTime(14, 0));

TAlertRules Rules(TAlertKind kind, double limit, const std::string& text, int hits, double hysteresis) {
  TAlertRules r;
  r.present = true;
  r.lines.push_back({kind, 1, limit, text, hits, hysteresis});
  return r;
}

// Feeds the values one a minute from 14:01 on; "R" at the reading that
// raised, "C" where one cleared, "." elsewhere.
std::string Feed(TAlertEngine& engine, const std::vector<double>& values, std::vector<TAlertEvent>* events = nullptr) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", values[i]);
    const auto got = engine.Reading(1, text, values[i], "\xB0""C", "Temperature", KStart.addSecs(60 * (i + 1)));
    EXPECT_LE(got.size(), 1u);
    out += got.empty() ? '.' : got[0].raised ? 'R' : 'C';
    if (events) events->insert(events->end(), got.begin(), got.end());
  }
  return out;
}

TEST(AlertEngine, RaisesAfterHitsInARowAndClearsPastTheHysteresis) {
  struct TCase {
    const char* what;
    TAlertKind kind;
    double limit;
    int hits;
    double hysteresis;
    std::vector<double> values;
    std::string marks;
  };
  const TCase cases[] = {
      {"rise, stay, fall", TAlertKind::Above, 4, 3, 0.5, {3, 3.8, 4.2, 4.6, 5, 5.1, 4.4, 3.9, 3.6, 3.4, 3}, "....R....C."},
      {"a run broken before its third hit", TAlertKind::Above, 4, 3, 0, {4.1, 4.2, 3.9, 4.1, 4.2, 4.3}, ".....R"},
      {"on the line is not beyond it", TAlertKind::Above, 4, 1, 0, {4, 4, 4.01, 4, 3.99}, "..R.C"},
      {"wobbling inside the hysteresis", TAlertKind::Above, 4, 1, 0.5, {4.1, 3.8, 4.2, 3.6, 4.3, 3.51, 4.4}, "R......"},
      {"below, and back above", TAlertKind::Below, -18, 2, 1, {-17, -18.5, -19, -20, -17.5, -16.9}, "..R..C"},
      {"raised again after a clear", TAlertKind::Above, 4, 1, 0, {5, 3, 5}, "RCR"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TAlertEngine engine(Rules(c.kind, c.limit, "x", c.hits, c.hysteresis), KStart);
    EXPECT_EQ(Feed(engine, c.values), c.marks);
  }
}

TEST(AlertEngine, MessagesSayValueLineReadingsAndTimes) {
  TAlertEngine engine(Rules(TAlertKind::Above, 4, "4.0", 3, 0.5), KStart);
  std::vector<TAlertEvent> events;
  // 14:01 3.0, 14:02 4.2, 14:03 4.5, 14:04 4.6 raises; ... 14:30 3.4 clears.
  std::vector<double> values{3, 4.2, 4.5, 4.6};
  values.resize(29, 4.4);
  values.push_back(3.4);
  Feed(engine, values, &events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text, "Alert: Temperature 4.6 \xB0""C above 4.0 (3 readings) since 14:02");
  EXPECT_EQ(events[1].text, "Cleared: Temperature 3.4 \xB0""C, back below 4.0 after 28 min");
  EXPECT_EQ(events[0].since, KStart.addSecs(120));
  EXPECT_EQ(engine.RaisedTotal(), 1);

  TAlertEngine below(Rules(TAlertKind::Below, -18, "-18", 1, 0), KStart);
  events.clear();
  Feed(below, {-19, -17}, &events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text, "Alert: Temperature -19 \xB0""C below -18 (1 reading) since 14:01");
  EXPECT_EQ(events[1].text, "Cleared: Temperature -17 \xB0""C, back above -18 after 1 min");
}

TEST(AlertEngine, TextThatIsNoNumberIsNoReading) {
  TAlertEngine engine(Rules(TAlertKind::Above, 4, "4", 2, 0), KStart);
  EXPECT_TRUE(engine.Reading(1, "5", "", "T", KStart).empty());
  EXPECT_TRUE(engine.Reading(1, "n/a", "", "T", KStart).empty());  // the run of hits goes on
  ASSERT_EQ(engine.Reading(1, "5,5", "", "T", KStart).size(), 1u);
  EXPECT_TRUE(engine.Reading(2, "99", "", "Other", KStart).empty());
}

TEST(AlertEngine, DeviceSilentAfterTheMinutesAndClearedByTheNextGoodFetch) {
  TAlertRules rules;
  rules.silentMinutes = 1;
  TAlertEngine engine(rules, KStart);
  const std::string url = "http://user:secret@127.0.0.1:8080/index.htm";
  EXPECT_TRUE(engine.Fetch(true, KStart.addSecs(6), url).empty());
  int raised = 0, cleared = 0;
  std::vector<TAlertEvent> all;
  // Unplugged from 14:00:06: a failed fetch every 6 s for three minutes.
  for (int s = 12; s <= 186; s += 6)
    for (const TAlertEvent& e : (s % 12 ? engine.Tick(KStart.addSecs(s), url) : engine.Fetch(false, KStart.addSecs(s), url)))
      all.push_back(e), ++raised;
  ASSERT_EQ(raised, 1);
  EXPECT_EQ(all[0].at, KStart.addSecs(66));
  EXPECT_EQ(all[0].text, "Alert: device silent for 1 min since 14:00 (http://127.0.0.1:8080/index.htm)");
  EXPECT_TRUE(engine.States().back().active);
  for (const TAlertEvent& e : engine.Fetch(true, KStart.addSecs(192), url)) all.push_back(e), ++cleared;
  EXPECT_TRUE(engine.Fetch(true, KStart.addSecs(198), url).empty());
  ASSERT_EQ(cleared, 1);
  EXPECT_FALSE(all[1].raised);
  EXPECT_EQ(all[1].text, "Cleared: device answers again after 3 min");
  EXPECT_FALSE(engine.States().back().active);
  // Never a good fetch at all: counted from the start.
  TAlertEngine fresh(rules, KStart);
  EXPECT_TRUE(fresh.Fetch(false, KStart.addSecs(59), url).empty());
  EXPECT_EQ(fresh.Fetch(false, KStart.addSecs(60), url).size(), 1u);
}

TEST(AlertEngine, CredentialsLeaveTheUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:p@host:1/x@y", "http://host:1/x@y"},
      {"u@127.0.0.1:8080/index.htm", "127.0.0.1:8080/index.htm"},
      {"https://127.0.0.1/a?b=c@d", "https://127.0.0.1/a?b=c@d"},
      {"127.0.0.1:8080/index.htm", "127.0.0.1:8080/index.htm"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(UrlWithoutCredentials(in), out) << in;
}

// A reading wobbling around its line, one a minute: 'h' above -18, 'l'
// below. Each minute's reading is followed by that minute's good fetch, which
// is when a held alert may settle. Marked: 'R' raised, 'C' cleared, 'F' said
// to flap, 'S' settled raised, 's' settled cleared, '.' nothing; a '+' after
// a mark when the Run= command is started for it.
std::string FeedWobble(TAlertEngine& engine, const std::string& readings, std::vector<TAlertEvent>* events = nullptr,
                       int fromMinute = 0) {
  std::string out;
  for (size_t i = 0; i < readings.size(); ++i) {
    const TDateTime at = KStart.addSecs(60 * (fromMinute + static_cast<int64_t>(i + 1)));
    const double v = readings[i] == 'h' ? -17 : -19;
    std::vector<TAlertEvent> got = engine.Reading(1, readings[i] == 'h' ? "-17" : "-19", v, "\xB0""C", "Temperature", at);
    for (TAlertEvent& e : engine.Fetch(true, at, "127.0.0.1:8080/index.htm")) got.push_back(std::move(e));
    if (got.empty()) out += '.';
    for (const TAlertEvent& e : got) {
      switch (e.news) {
        case TAlertNews::Change: out += e.raised ? 'R' : 'C'; break;
        case TAlertNews::Flapping: out += 'F'; break;
        case TAlertNews::Settled: out += e.raised ? 'S' : 's'; break;
      }
      if (e.run) out += '+';
      if (events) events->push_back(e);
    }
  }
  return out;
}

std::string Times(const std::string& part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

TEST(AlertEngine, FlappingIsSaidOnceAndHeldUntilItSettles) {
  struct TCase {
    const char* what;
    std::string readings;
    std::string marks;
  };
  const std::string five = Times("R+C+", 5);
  const TCase cases[] = {
      {"five raises in an hour are each said", Times("hl", 5) + Times("l", 20), five + Times(".", 20)},
      {"a sixth flaps, then settles raised: its command is told",
       Times("hl", 5) + "hlhlh" + Times("h", 16),
       five + "F...." + Times(".", 14) + "S+."},
      {"settles cleared: the command knew it already", Times("hl", 5) + "hlhl" + Times("l", 16),
       five + "F..." + Times(".", 14) + "s."},
      {"six raises over more than an hour never flap",
       Times("h" + Times("l", 12), 6), Times("R+C+" + Times(".", 11), 6)},
      {"after settling it is heard again, and flaps again within the hour",
       Times("hl", 5) + "h" + Times("h", 15) + "lh",
       five + "F" + Times(".", 14) + "S+" + "C+F"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TAlertEngine engine(Rules(TAlertKind::Above, -18, "-18", 1, 0), KStart);
    EXPECT_EQ(FeedWobble(engine, c.readings), c.marks);
  }
}

TEST(AlertEngine, FlappingAndSettledSayHowOftenAndWhere) {
  TAlertEngine engine(Rules(TAlertKind::Above, -18, "-18", 1, 0), KStart);
  std::vector<TAlertEvent> events;
  // A raise every 8 minutes: the sixth at 14:41.
  std::string readings;
  for (int i = 0; i < 6; ++i) readings += "h" + Times("l", 7);
  FeedWobble(engine, readings.substr(0, 41), &events);
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(events.back().text, "Temperature flaps around -18: 6 alerts in 40 min; held until it settles for 15 min");
  EXPECT_TRUE(engine.States()[0].active) << "the state still follows the readings";
  events.clear();
  // Back below at 14:42, and there for 15 minutes.
  FeedWobble(engine, Times("l", 16), &events, 41);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].news, TAlertNews::Settled);
  EXPECT_EQ(events[0].text, "Settled: Temperature -19 \xB0""C, back below -18 since 14:42: cleared");
  EXPECT_FALSE(events[0].run);
}

}  // namespace
