// Scrolling and the six-hour and midnight bars, driven through the polling
// cycle with the clock set by the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GraphFixture.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

std::string Name(TColor c) {
  switch (c) {
    case kWhite: return "white";
    case kGrey: return "grey";
    case kMagenta: return "magenta";
    case kMixed: return "mixed";
    default: return "other";
  }
}

// --- The scroll itself ------------------------------------------------------

TColor PatternAt(int x, int y) { return static_cast<TColor>((x * 131 + y * 7919 + 1) & 0xFFFFFF); }

struct ScrollCase {
  const char* name;
  int hour;
  bool hhDone, midnightDone;
  TColor column699;
  bool hhDoneAfter;
};
void PrintTo(const ScrollCase& c, std::ostream* os) { *os << c.name; }

class Scroll : public GraphFixture, public ::testing::WithParamInterface<ScrollCase> {};

TEST_P(Scroll, MovesEveryColumnOneLeftAndClearsOrMarksTheLast) {
  const ScrollCase& c = GetParam();
  Start();
  TCanvas& canvas = Im().Canvas();
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 700; ++x) canvas.SetPixel(x, y, PatternAt(x, y));
  F().bCurrHH = static_cast<uint8_t>(c.hour);
  F().boHHBarDoneThisHH = c.hhDone;
  F().boMidnightBarDoneToday = c.midnightDone;

  F().ScrollGraphPrepNewLines();

  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 699; ++x) ASSERT_EQ(Px(x, y), PatternAt(x + 1, y)) << "at " << x << "," << y;
  EXPECT_EQ(Name(Column(699)), Name(c.column699));
  EXPECT_EQ(F().boHHBarDoneThisHH, c.hhDoneAfter);
  EXPECT_TRUE(F().boMidnightBarDoneToday);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Scroll,
    ::testing::Values(ScrollCase{"NoBarDue", 13, true, true, kWhite, true},
                      ScrollCase{"SixHourBar", 6, false, true, kGrey, true},
                      // Not a six-hour mark: the flag waits for the next hour.
                      ScrollCase{"HourNotAMultipleOfSix", 7, false, true, kWhite, false},
                      ScrollCase{"MidnightOverGrey", 0, false, false, kMagenta, true},
                      ScrollCase{"MidnightAlone", 0, true, false, kMagenta, true},
                      ScrollCase{"DayChangedAtOneOClock", 1, false, false, kMagenta, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Bars across a run, at debug speed (every cycle scrolls) ----------------------

struct Step {
  TDateTime at;
  TColor column;  // what the new column shows after this cycle's scroll
};

struct BarCase {
  const char* name;
  std::vector<Step> steps;  // the first one is also the start time
};
void PrintTo(const BarCase& c, std::ostream* os) { *os << c.name; }

class BarsOverARun : public GraphFixture, public ::testing::WithParamInterface<BarCase> {};

TEST_P(BarsOverARun, EachMarkGetsOneBarAtItsFirstScroll) {
  const BarCase& c = GetParam();
  StartAt(c.steps.front().at);
  NoHost();
  SetDebugSpeed(true);
  for (const Step& s : c.steps) TickAt(s.at);
  ASSERT_TRUE(boxes.empty()) << boxes[0];
  ASSERT_EQ(F().liCycles, static_cast<int>(c.steps.size()));

  // The newest column is 699; each earlier cycle's column is one further left.
  std::vector<std::string> got, want;
  const int n = static_cast<int>(c.steps.size());
  for (int i = 0; i < n; ++i) {
    got.push_back(c.steps[i].at.toString("dd hh:mm ").toStdString() + Name(Column(700 - n + i)));
    want.push_back(c.steps[i].at.toString("dd hh:mm ").toStdString() + Name(c.steps[i].column));
  }
  EXPECT_EQ(got, want);
  for (int x = 0; x < 700 - n; ++x) ASSERT_EQ(Column(x), kWhite) << "column " << x;
}

const TColor W = kWhite, G = kGrey, M = kMagenta;

INSTANTIATE_TEST_SUITE_P(
    Cases, BarsOverARun,
    ::testing::Values(
        BarCase{"Started0603", {{At(6, 3), G}, {At(6, 4), W}, {At(6, 59), W}, {At(7, 0), W}}},
        BarCase{"Started0605",
                {{At(6, 5), W}, {At(6, 59), W}, {At(7, 0), W}, {At(11, 59), W}, {At(12, 0), G}, {At(12, 1), W},
                 {At(12, 30), W}}},
        BarCase{"Started0002", {{At(0, 2), M}, {At(0, 3), W}, {At(5, 59), W}, {At(6, 0), G}}},
        BarCase{"Started0004", {{At(0, 4), M}, {At(0, 5), W}}},
        BarCase{"Started0007",
                {{At(0, 7), W}, {At(5, 59), W}, {At(6, 0), G}, {At(6, 1), W}, {At(12, 0), G}, {At(18, 0), G},
                 {At(23, 59), W}, {At(0, 0, 15), M}, {At(0, 1, 15), W}}},
        // Minute below 5 in an hour that is no six-hour mark: nothing to draw.
        BarCase{"Started1303", {{At(13, 3), W}, {At(13, 59), W}, {At(18, 0), G}}},
        BarCase{"Started1804", {{At(18, 4), G}, {At(18, 5), W}}},
        BarCase{"MidnightRollover", {{At(23, 50), W}, {At(23, 59), W}, {At(0, 0, 15), M}, {At(0, 5, 15), W}}},
        BarCase{"YearEnd",
                {{At(23, 59, 31), W}, {TDateTime(QDate(2027, 1, 1), QTime(0, 0)), M},
                 {TDateTime(QDate(2027, 1, 1), QTime(0, 1)), W}}},
        // Only the number matters: a clock set back makes a new hour too.
        BarCase{"ClockSetBackAnHour", {{At(12, 10), W}, {At(11, 50), W}, {At(12, 0), G}, {At(12, 20), W}}},
        // A new day of the month at an hour that is no mark: magenta alone.
        BarCase{"SameHourNextDay", {{At(13, 10), W}, {At(13, 20, 15), M}, {At(13, 30, 15), W}}},
        // Held up across six o'clock: no scroll in that hour, no bar for it.
        BarCase{"NoCycleInTheSixOClockHour", {{At(5, 30), W}, {At(7, 5), W}, {At(11, 0), W}, {At(12, 0), G}}},
        // Several cycles in the minute of a mark: still one bar.
        BarCase{"ManyCyclesAtTheMark", {{At(5, 59), W}, {At(6, 0), G}, {At(6, 0), W}, {At(6, 0), W}, {At(6, 1), W}}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- At the normal rate -------------------------------------------------------------

TEST_F(GraphFixture, NormalRateScrollsAtCycleZeroAndThenEvery240th) {
  StartAt(At(13, 10));
  NoHost();
  Tick();  // cycle 0
  EXPECT_EQ(F().liCycles, 1);
  F().PlotPixel(42, 0, kBlue);
  for (int cycle = 1; cycle < 240; ++cycle) Tick();
  EXPECT_EQ(Drawn(), (Pixels{{{699, 42}, kBlue}})) << "no scroll in cycles 1..239";
  Tick();  // cycle 240
  EXPECT_EQ(Drawn(), (Pixels{{{698, 42}, kBlue}}));
  EXPECT_EQ(Column(699), kWhite);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(GraphFixture, NormalRateAnHourWithoutAScrollGetsNoBar) {
  StartAt(At(5, 30));
  NoHost();
  TickAt(At(5, 30));  // cycle 0 scrolls: no bar
  SetClock(At(6, 10));
  for (int cycle = 1; cycle < 240; ++cycle) Tick();  // six o'clock passes without a scroll
  TickAt(At(7, 0));                                  // cycle 240
  EXPECT_TRUE(Drawn().empty()) << "the hour of six o'clock had no scroll, so no bar";

  SetClock(At(11, 0));
  for (int cycle = 241; cycle < 480; ++cycle) Tick();
  TickAt(At(12, 0));  // cycle 480: the first scroll after twelve
  EXPECT_EQ(Column(699), kGrey);
  EXPECT_EQ(Column(698), kWhite);
  EXPECT_EQ(F().liCycles, 481);
}

TEST_F(GraphFixture, EachCycleTakesItsTimeFromTheClockAtItsStart) {
  StartAt(At(13, 10));
  NoHost();
  TickAt(At(13, 17));
  EXPECT_EQ(F().dtNowish, At(13, 17));
  EXPECT_EQ(F().bCurrHH, 13);
  EXPECT_EQ(F().bCurrDay, 14);
  TickAt(At(2, 40, 15));
  EXPECT_EQ(F().dtNowish, At(2, 40, 15));
  EXPECT_EQ(F().wDtMM, 40);
}

TEST_F(GraphFixture, TheStartingPointIsTheClockAtCreationNotAtActivation) {
  SetClock(At(6, 3));
  Create();  // the bars' starting point is taken here
  SetClock(At(6, 30));
  Activate(Tavlof1);
  NoHost();
  Tick();  // same hour as at creation, which began less than five minutes before
  EXPECT_EQ(Column(699), kGrey);
}

}  // namespace
