/*
 * Checks the stamp builder and the padding routine against tables of literal results. One
 * parameterised test body serves two tables: the first walks through the selectors with a fixed
 * moment, the second varies the moment to reach the edges of year, month, hour and rounding.
 */
#include <gtest/gtest.h>

#include "text/DoneWithLib.h"

using namespace tavlo;

namespace {
TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms) {
  return TDateTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}

// `expected` may be a plain C string because the builder returns a std::string, so the comparison
// is by content.
struct StampCase {
  TDateTime when;
  uint8_t parts;
  const char* expected;
};
}  // namespace

class TimeStamp : public ::testing::TestWithParam<StampCase> {};

TEST_P(TimeStamp, BuildsTheSelectedParts) {
  const StampCase& c = GetParam();
  EXPECT_EQ(SBuildQelDateTime(c.when, c.parts), c.expected);
}

// 3.450 s is 34.5 tenths, exactly halfway, so this moment also pins rounding to the even
// neighbour: "034".
const TDateTime kExample = At(2018, 9, 8, 7, 5, 3, 450);

INSTANTIATE_TEST_SUITE_P(
    Selectors, TimeStamp,
    ::testing::Values(StampCase{kExample, 0, ""}, StampCase{kExample, 1, "034"}, StampCase{kExample, 2, "h05"},
                      StampCase{kExample, 3, "h05-034"}, StampCase{kExample, 4, "18908"},
                      StampCase{kExample, 5, "18908-034"}, StampCase{kExample, 6, "18908h05"},
                      StampCase{kExample, 7, "18908h05-034"},
                      // Only bits 4, 2 and 1 are looked at.
                      StampCase{kExample, 8, ""}, StampCase{kExample, 0xFF, "18908h05-034"}));

// Halves go both ways here: 10.050 s is 100.5 and gives 100, while 0.150 s is 1.5 and gives 2.
// Years before 2010 show that the year is not padded, and 1999 gives "-1".
INSTANTIATE_TEST_SUITE_P(
    Dates, TimeStamp,
    ::testing::Values(StampCase{At(2018, 9, 8, 7, 5, 3, 460), 7, "18908h05-035"},
                      StampCase{At(2019, 12, 31, 23, 59, 59, 999), 7, "19c31x59-600"},
                      StampCase{At(2010, 10, 10, 10, 10, 10, 50), 7, "10a10k10-100"},
                      StampCase{At(2020, 11, 30, 12, 0, 0, 150), 7, "20b30m00-002"},
                      StampCase{At(2005, 3, 7, 0, 0, 0, 0), 7, "5307a00-000"},
                      StampCase{At(2000, 1, 1, 0, 0, 0, 250), 7, "0101a00-002"},
                      StampCase{At(2026, 12, 14, 13, 5, 0, 0), 6, "26c14n05"},
                      StampCase{At(2009, 12, 14, 13, 5, 0, 0), 6, "9c14n05"},
                      StampCase{At(1999, 12, 31, 23, 0, 0, 0), 4, "-1c31"},
                      // The tenths are not capped at 599.
                      StampCase{At(2020, 1, 1, 0, 0, 59, 950), 1, "600"},
                      StampCase{At(2020, 1, 1, 0, 0, 59, 949), 1, "599"}));

TEST(AddSpacesLeft, PadsOnTheLeftAndNeverCuts) {
  const struct {
    const char* in;
    uint8_t width;
    const char* out;
  } cases[] = {{"42", 5, "   42"}, {"123456", 5, "123456"}, {"", 3, "   "}, {"abc", 0, "abc"},
               {"-2215", 5, "-2215"}, {"0", 5, "    0"}};
  // The width is cast to int because a uint8_t would print as a character.
  for (const auto& c : cases) EXPECT_EQ(SAddSpacesLeft(c.in, c.width), c.out) << c.in << "/" << int(c.width);
}
