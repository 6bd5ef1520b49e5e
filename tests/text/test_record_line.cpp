// The record line read back field by field, wherever it lies: with the rest
// of a file behind it (read eight bytes at a time) or at the very end of what
// was read (byte by byte).
#include <gtest/gtest.h>

#include <string>

#include "text/RecordLine.h"

using namespace tavlo;

TEST(RecordLine, ScansEveryDatumAndCountLengthWhereverTheLineEnds) {
  const struct {
    const char* datum;
    int64_t number;
    int digits, decimals;
  } datums[] = {
      {"7", 7, 1, 0},
      {"-2215", -2215, 4, 0},
      {"0123", 123, 4, 0},
      {"12345", 12345, 5, 0},
      {"-1234", -1234, 4, 0},
      {"-0", 0, 1, 0},
      {"+5", 5, 1, 0},
      {"12345678", 12345678, 8, 0},
      {"123456789", 123456789, 9, 0},
      {"-2147483648", -2147483648LL, 10, 0},
      {"65.3", 653, 3, 1},
      {"-0.05", -5, 3, 2},
      {"1013.25", 101325, 6, 2},
      {"0.00000001", 1, 9, 8},
      {"1234567.125", 1234567125, 10, 3},
      {"abc", 0, 0, 0},
      {"\x01", 0, 0, 0},  // a page's control character, carried as it is
      {"a\tb\x7F", 0, 0, 0},
      {"5.", 5, 0, 0},
  };
  const int64_t counts[] = {0, 9, 42, 12345, 1234567, 12345678, 123456789, 2147483647, -7, -1234, -123456, -12345678};
  const std::string tails[] = {"", "\r\n", "\r\n26c14n05,1,   17,    0\r\n" + std::string(40, 'x'),
                               "\n" + std::string(60, '7'), "\xFA\xFF", "\xFA\xFF" + std::string(60, ' ')};
  for (const auto& d : datums)
    for (int64_t count : counts)
      for (const std::string& tail : tails) {
        const std::string line = BuildRecordLine(TDateTime(QDate(2026, 12, 14), QTime(13, 5)), 3, d.datum, count);
        const std::string text = line + tail;
        TRecordFields f;
        const char* end = ScanRecordLine(text.data(), text.data() + text.size(), f);
        SCOPED_TRACE(line + " followed by " + std::to_string(tail.size()) + " bytes");
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(end, text.data() + line.size());
        EXPECT_EQ(f.stamp, "26c14n05");
        EXPECT_EQ(f.channel, 3u);
        EXPECT_EQ(f.datum, d.datum);
        EXPECT_EQ(f.datumDigits, d.digits);
        if (d.digits > 0) {
          EXPECT_EQ(f.datumNumber, d.number);
          EXPECT_EQ(f.datumDecimals, d.decimals);
        }
        EXPECT_EQ(f.cycleCount, count);
        EXPECT_EQ(f.cycles, std::to_string(count));
      }
}
