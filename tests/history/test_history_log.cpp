// Reading the data log as it grows: runs, records, the lines that are no
// records, and what arrives later.
#include <gtest/gtest.h>

#include <fstream>

#include "history/HistoryLog.h"
#include "support/LogTexts.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

Lines ParamsWithTemperatureOn(int channel) {
  Lines params;
  for (int n = 0; n <= 3; ++n)
    params.push_back(std::to_string(n) + ": " + (n == channel ? "Tture- C milli degrees eg -2215 for -22.15" : " zz"));
  return params;
}

}  // namespace

TEST(HistoryLog, ReadsTwoRunsSkipsGarbageAndWaitsForATornLastLine) {
  TempDir dir;
  const std::string path = dir.file("DtLgTavlo.txt");
  const Lines run1 = {"26c14n05,1,-2215,    0", "26c14n05,1,-2214,    3", "26c14n06,1,   17,    6"};
  const Lines run2 = {"26c15a00,1, 0123,    0", "26c15a01,1,   +5,    3", "26c15a01,2,   -0,123456"};
  AppendToFile(path, CrLf(KPreamble + DefaultHeaderInFile() + run1 + Lines{"#garbage", "26c14n0"} +
                    HeaderInFile(ParamsWithTemperatureOn(2)) + run2) +
                   "26c15a02,1,   42,    ");  // torn: Tavlo is still writing it

  THistoryLog log;
  THistoryReadResult r = log.Open(path);
  ASSERT_EQ(r.status, THistoryReadStatus::Ok);
  EXPECT_EQ(r.newRecords, 6);
  ASSERT_EQ(log.Count(), 6u);
  // Records come back exactly as they stood, with their line numbers.
  const Lines all = run1 + run2;
  const int64_t lines[] = {21, 22, 23, 41, 42, 43};
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(log.RecordText(i), all[i]);
    EXPECT_EQ(log.Line(i), lines[i]) << all[i];
  }
  EXPECT_EQ(log.DatumText(3), "0123");
  EXPECT_EQ(log.DatumText(4), "+5");
  EXPECT_EQ(log.DatumText(5), "-0");
  EXPECT_EQ(log.Cycle(5), 123456);
  EXPECT_EQ(log.Minute(0), WallMinute(2026, 12, 14, 13, 5));
  EXPECT_EQ(WallMinuteIso(log.Minute(4)), "2026-12-15T00:01:00");

  // Run 1 declares every parameter a temperature, run 2 only channel 2.
  ASSERT_EQ(log.Runs().size(), 3u);
  EXPECT_EQ(log.Runs()[1].headerLine, 6);
  EXPECT_EQ(log.Runs()[2].headerLine, 26);
  EXPECT_EQ(log.Runs()[2].firstMinute, WallMinute(2026, 12, 15, 0, 0));
  EXPECT_EQ(log.Run(0), 1);
  EXPECT_EQ(log.Run(3), 2);
  EXPECT_TRUE(log.IsTemperature(0));
  EXPECT_DOUBLE_EQ(log.Value(0), -22.15);
  EXPECT_FALSE(log.IsTemperature(3));
  EXPECT_DOUBLE_EQ(log.Value(3), 123);
  EXPECT_TRUE(log.IsTemperature(5));
  EXPECT_EQ(log.ChannelsSeen(), (1u << 1) | (1u << 2));

  ASSERT_EQ(log.SkippedCount(), 2);
  EXPECT_EQ(log.Skipped()[0].line, 24);
  EXPECT_EQ(log.Skipped()[0].text, "#garbage");
  EXPECT_EQ(log.Skipped()[1].line, 25);
  EXPECT_EQ(log.LinesRead(), 43);

  // The flush completes the torn line and brings more.
  AppendToFile(path, "6\r\n" + CrLf({"26c15a03,1,   43,    9", "noise"}));
  r = log.ReadMore();
  ASSERT_EQ(r.status, THistoryReadStatus::Ok);
  EXPECT_FALSE(r.restarted);
  EXPECT_EQ(r.newRecords, 2);
  ASSERT_EQ(log.Count(), 8u);
  EXPECT_EQ(log.RecordText(6), "26c15a02,1,   42,    6");
  EXPECT_EQ(log.Line(6), 44);
  EXPECT_EQ(log.Line(7), 45);
  EXPECT_EQ(log.SkippedCount(), 3);
  EXPECT_EQ(log.Skipped()[2].line, 46);

  // Nothing new: nothing changes.
  EXPECT_EQ(log.ReadMore().newRecords, 0);
  EXPECT_EQ(log.Count(), 8u);
}

TEST(HistoryLog, SkipsEveryLineThatIsNoRecord) {
  const char* bad[] = {
      "26c14n05,1,-22.15,    0",   // datum not a whole number
      "26c14n05,1,abc,    0",      // datum not a number
      "26c14n05,1,     ,    0",    // datum blank
      "26c14n05,1,99999999999,0",  // datum beyond 32 bits
      "26c14n05,1,12 34,    0",    // blank inside the datum
      "26c32n05,1,   17,    0",    // no such day
      "26c14y05,1,   17,    0",    // no such hour
      "26c14n61,1,   17,    0",    // no such minute
      "26c14n05,,   17,    0",     // no channel
      "26c14n05,40,   17,    0",   // channel beyond the 32 kept
      "26c14n05,1,   17",          // no cycle
      "26c14n05,1,   17,   -",     // cycle not a number
      "26c14n05,1,   17,   +3",    // the cycle is never written with a sign
      "26c14n05,1,   17,    0,x",  // a fifth field
      "26c14n05",                  // stamp only
      "-",
      "",
      "0: Tture- C milli degrees eg -2215 for -22.15",  // a parameter line outside a header
  };
  TempDir dir;
  const std::string path = dir.file("DtLgTavlo.txt");
  // A good record first, so that the fast path for a known hour is taken too.
  Lines lines = {"26c14n04,1,   16,    0"};
  for (const char* b : bad) lines.push_back(b);
  AppendToFile(path, CrLf(lines));
  THistoryLog log;
  ASSERT_EQ(log.Open(path).status, THistoryReadStatus::Ok);
  EXPECT_EQ(log.Count(), 1u);
  ASSERT_EQ(log.SkippedCount(), int64_t(std::size(bad)));
  for (size_t i = 0; i < std::size(bad); ++i) {
    EXPECT_EQ(log.Skipped()[i].text, bad[i]);
    EXPECT_EQ(log.Skipped()[i].line, int64_t(i) + 2);
  }
}

TEST(HistoryLog, KeepsRecordsInTimeOrderWhenTheClockWentBack) {
  TempDir dir;
  const std::string path = dir.file("DtLgTavlo.txt");
  AppendToFile(path, CrLf({"26a25c30,1,    1,    0", "26a25c31,1,    2,    3", "26a25b59,1,    3,    6",
                     "26a25c30,1,    4,    9"}));
  THistoryLog log;
  ASSERT_EQ(log.Open(path).status, THistoryReadStatus::Ok);
  AppendToFile(path, CrLf({"26a25b58,1,    5,   12"}));
  ASSERT_EQ(log.ReadMore().newRecords, 1);
  const int32_t datums[] = {5, 3, 1, 4, 2};
  const int64_t lines[] = {5, 3, 1, 4, 2};
  ASSERT_EQ(log.Count(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(log.Datum(i), datums[i]) << i;
    EXPECT_EQ(log.Line(i), lines[i]) << i;
    if (i > 0) {
      EXPECT_LE(log.Minute(i - 1), log.Minute(i));
    }
  }
}

TEST(HistoryLog, ReadsAgainFromTheStartWhenTheFileShrank) {
  TempDir dir;
  const std::string path = dir.file("DtLgTavlo.txt");
  AppendToFile(path, CrLf({"26c14n05,1,    1,    0", "26c14n06,1,    2,    3", "junk"}));
  THistoryLog log;
  ASSERT_EQ(log.Open(path).status, THistoryReadStatus::Ok);
  ASSERT_EQ(log.Count(), 2u);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << CrLf({"27101a00,1,    7,    0"});
  const THistoryReadResult r = log.ReadMore();
  EXPECT_TRUE(r.restarted);
  ASSERT_EQ(log.Count(), 1u);
  EXPECT_EQ(log.Datum(0), 7);
  EXPECT_EQ(log.Line(0), 1);
  EXPECT_EQ(log.SkippedCount(), 0);
}

TEST(HistoryLog, AnOverlongLineIsSkippedInPiecesNotHeldWhole) {
  TempDir dir;
  const std::string path = dir.file("DtLgTavlo.txt");
  // Longer than one read of the file.
  AppendToFile(path, std::string(5 << 20, 'x') + CrLf({"", "26c14n05,1,    1,    0"}));
  THistoryLog log;
  ASSERT_EQ(log.Open(path).status, THistoryReadStatus::Ok);
  EXPECT_EQ(log.Count(), 1u);
  EXPECT_GE(log.SkippedCount(), 1);
  EXPECT_LE(log.Skipped()[0].text.size(), THistoryLog::kSkippedTextMax);
}

TEST(HistoryLog, SaysWhyAFileCannotBeRead) {
  TempDir dir;
  THistoryLog log;
  THistoryReadResult r = log.Open(dir.file("absent.txt"));
  EXPECT_EQ(r.status, THistoryReadStatus::Unreadable);
  EXPECT_EQ(r.error, "No such file or directory");
  r = log.Open(dir.path());
  EXPECT_EQ(r.status, THistoryReadStatus::Unreadable);
  EXPECT_EQ(r.error, "Is a directory");
  EXPECT_EQ(log.Count(), 0u);
}
