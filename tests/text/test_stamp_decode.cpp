/*
 * Tests the stamp decoder from both sides: stamps made by the builder must come back as the same
 * minute, and malformed ones must be refused. Both the field decoder and the date-time wrapper on
 * top of it are checked in each case.
 */
#include <gtest/gtest.h>

#include "text/DoneWithLib.h"

using namespace tavlo;

namespace {
TDateTime At(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
  return TDateTime(QDate(y, mo, d), QTime(h, mi, s, ms));
}
}  // namespace

// Whatever the builder writes for a minute reads back as that minute, across
// the edges where a character of the stamp changes width or rolls over.
TEST(StampDecode, ReadsBackWhatTheBuilderWrites) {
  // The year part varies from "0" for 2000 to "100" for 2100, with "-1" for 1999, so the other
  // fields start at different places.
  const TDateTime cases[] = {
      At(2026, 12, 14, 13, 5),        At(2026, 9, 30, 23, 59, 59, 999), At(2026, 10, 1, 0, 0),
      At(2026, 11, 30, 11, 59),       At(2026, 12, 31, 23, 59, 30),     At(2027, 1, 1, 0, 0),
      At(2028, 2, 29, 12, 0),         At(2009, 12, 31, 23, 59),         At(2010, 1, 1, 0, 0),
      At(2000, 1, 1, 0, 0),           At(1999, 12, 31, 23, 1),          At(2099, 12, 31, 23, 59),
      At(2100, 1, 1, 0, 0),           At(2026, 3, 29, 2, 30),           At(2026, 6, 15, 7, 7),
  };
  for (const TDateTime& dt : cases) {
    const std::string stamp = SBuildQelDateTime(dt, 6);
    TQelStamp t{};
    ASSERT_TRUE(DecodeQelDateTime(stamp, t)) << stamp;
    EXPECT_EQ(QDate(t.year, t.month, t.day), dt.date()) << stamp;
    EXPECT_EQ(t.hour, dt.time().hour()) << stamp;
    EXPECT_EQ(t.minute, dt.time().minute()) << stamp;
    // Seconds are not in the stamp, so 23:59:59.999 comes back as 23:59:00.
    EXPECT_EQ(QelStampToDateTime(stamp), At(dt.date().year(), dt.date().month(), dt.date().day(),
                                            dt.time().hour(), dt.time().minute()))
        << stamp;
  }
}

TEST(StampDecode, RefusesWhatTheBuilderNeverWrites) {
  // Fields are found from the end, so a lost digit shifts them: "26c14n5" reads as year 2, month 6
  // and day "c1", which fails.
  const char* bad[] = {
      "",          "26c14n0",    "26c14n5",   "26d14n05",  "26M14n05",  "26c00n05",  "26c32n05",
      "26231n05",  "27229n05",   "26c14y05",  "26c14N05",  "26c14n60",  "26cxxn05",  "26c14nxx",
      "026c14n05", "-0c14n05",   "2 c14n05",  "26c1 n05",  "x6c14n05",  "26c14n05,", "c14n05",
      "--1c31x00", "2612345n05", "9999999c14n05",
  };
  for (const char* s : bad) {
    TQelStamp t{};
    EXPECT_FALSE(DecodeQelDateTime(s, t)) << '"' << s << '"';
    EXPECT_FALSE(QelStampToDateTime(s).isValid()) << '"' << s << '"';
  }
}
