// Reading the data log as it grows: runs, records, the lines that are no
// records, and what arrives later.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "decode/Channels.h"
#include "history/HistoryCommand.h"
#include "history/HistoryCsv.h"
#include "history/HistoryLog.h"
#include "text/RecordLine.h"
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
      "26c14n05,1,1.2.3,    0",    // two decimal points
      "26c14n05,1,   5.,    0",    // a point with no decimals after it
      "26c14n05,1,   .5,    0",    // no whole part before it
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

// What reaches the reader that is no log, or a log in a form Tavlo does not
// write: every line is either a whole record or counted as skipped.
TEST(HistoryLog, ReadsOnlyWholeRecordsFromAwkwardFiles) {
  const std::string record = "26c14n05,1,  -17,   42";
  std::string random(64 << 10, '\0');
  uint32_t x = 12345;
  for (char& c : random) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  std::string utf16;
  for (char c : record + "\r\n") utf16 += std::string{c, '\0'};
  const struct {
    const char* what;
    std::string bytes;
    THistoryTail tail;
    size_t records;
    int64_t skipped;
  } cases[] = {
      {"last line without line end, exporting", CrLf({record}) + record, THistoryTail::Take, 2, 0},
      {"last line without line end, following", CrLf({record}) + record, THistoryTail::Wait, 1, 0},
      {"byte order mark", "\xEF\xBB\xBF" + CrLf({record, record}), THistoryTail::Take, 2, 0},
      {"byte order mark only", "\xEF\xBB\xBF", THistoryTail::Take, 0, 0},
      {"UTF-16", "\xFF\xFE" + utf16 + utf16, THistoryTail::Take, 0, 3},
      {"CR-only line ends", record + "\r" + record + "\r", THistoryTail::Take, 0, 1},
      {"garbage longer than a read, then a record", std::string(4 << 20, 'A') + "\n" + CrLf({record}),
       THistoryTail::Take, 1, 1},
      {"garbage ending in a record's text", std::string(5 << 20, 'A') + record + "\r\n", THistoryTail::Take, 0, 1},
      {"one line of 6 MB, no line end", std::string(6 << 20, '7'), THistoryTail::Take, 0, 1},
      {"a record with more behind it", record + "5\r\n" + record + " \r\n", THistoryTail::Take, 0, 2},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("DtLgTavlo.txt");
    AppendToFile(path, c.bytes);
    THistoryLog log;
    ASSERT_EQ(log.Open(path, c.tail).status, THistoryReadStatus::Ok) << c.what;
    EXPECT_EQ(log.Count(), c.records) << c.what;
    EXPECT_EQ(log.SkippedCount(), c.skipped) << c.what;
    for (size_t i = 0; i < log.Count(); ++i) EXPECT_EQ(log.RecordText(i), record) << c.what;
    for (const THistorySkipped& s : log.Skipped()) EXPECT_LE(s.text.size(), THistoryLog::kSkippedTextMax) << c.what;
  }
  // Random bytes: whatever lines they make, none is a record.
  TempDir dir;
  AppendToFile(dir.file("random.bin"), random);
  THistoryLog log;
  ASSERT_EQ(log.Open(dir.file("random.bin"), THistoryTail::Take).status, THistoryReadStatus::Ok);
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_GT(log.SkippedCount(), 0);
}

TEST(HistoryLog, FollowingTakesTheLastLineOnceItsLineEndArrives) {
  TempDir dir;
  const std::string path = dir.file("DtLgTavlo.txt");
  AppendToFile(path, std::string(100 << 10, 'x'));  // a line too long to hold, still growing
  THistoryLog log;
  ASSERT_EQ(log.Open(path).status, THistoryReadStatus::Ok);
  EXPECT_EQ(log.SkippedCount(), 1);
  // Its end, then a record: the rest of the long line is not a record.
  AppendToFile(path, "26c14n05,1,   17,    0\r\n26c14n05,1,   18,");
  ASSERT_EQ(log.ReadMore().status, THistoryReadStatus::Ok);
  EXPECT_EQ(log.Count(), 0u);
  AppendToFile(path, "    3\r\n");
  ASSERT_EQ(log.ReadMore().newRecords, 1);
  EXPECT_EQ(log.RecordText(0), "26c14n05,1,   18,    3");
  EXPECT_EQ(log.SkippedCount(), 1);
  EXPECT_EQ(log.Line(0), 2);
}

// Stamps of the years 1970 to 9999 are records; the minutes do not wrap.
TEST(HistoryLog, ReadsStampsFrom1970To9999) {
  TempDir dir;
  const std::string path = dir.file("DtLgTavlo.txt");
  AppendToFile(path, CrLf({"-30101a00,1,    1,    0", "26c14n05,1,    2,    0", "4100101a00,1,    3,    0",
                           "7999c31x59,1,    4,    0", "-31c31x59,1,    5,    0", "8000101a00,1,    6,    0"}));
  THistoryLog log;
  ASSERT_EQ(log.Open(path).status, THistoryReadStatus::Ok);
  ASSERT_EQ(log.Count(), 4u);
  EXPECT_EQ(log.Minute(0), 0);
  EXPECT_EQ(log.Minute(2), WallMinute(6100, 1, 1, 0, 0));
  EXPECT_GT(log.Minute(2), int64_t(INT32_MAX));
  EXPECT_EQ(log.Minute(3), WallMinute(9999, 12, 31, 23, 59));
  EXPECT_EQ(WallMinuteIso(log.Minute(3), 29), "9999-12-31T23:59:29");
  EXPECT_EQ(log.RecordText(3), "7999c31x59,1,    4,    0");
  EXPECT_EQ(log.LowerBound(WallMinute(6100, 1, 1, 0, 0)), 2u);
  EXPECT_EQ(log.UpperBound(WallMinute(9999, 12, 31, 23, 59)), 4u);
  EXPECT_EQ(log.SkippedCount(), 2);
}

// The decoder writes its record lines with BuildRecordLine: the viewer reads
// each back field for field, and writes it again byte for byte.
// A line reads the same whether the record before it is of the same hour
// (which the reader takes a shorter way) or of another, and with plenty of
// the file behind it or at its very end.
TEST(HistoryLog, ALineReadsTheSameAfterARecordOfItsHourOrNot) {
  const struct {
    std::string line;  // its line end included
    bool record;
    const char* datum;
    int32_t cycles;
  } cases[] = {
      {"26c14n06,1,  -17,   43\r\n", true, "-17", 43},
      {"26c14n06,1,  -17,   43\n", true, "-17", 43},
      {"26c14n06,1,-1234,   43\r\n", true, "-1234", 43},
      {"26c14n06,1,   +5,   43\r\n", true, "+5", 43},
      {"26c14n06,1, 0012,   43\r\n", true, "0012", 43},
      {"26c14n06,1,-12345,   43\r\n", true, "-12345", 43},
      {"26c14n06,1,  -17,123456\r\n", true, "-17", 123456},
      {"26c14n06,1,  -17,1234567\r\n", true, "-17", 1234567},
      {"26c14n06,1,  -17,12345678\r\n", true, "-17", 12345678},
      {"26c14n06,1,  -17,  -43\r\n", true, "-17", -43},
      {"26c14n06,12,  -17,   43\r\n", true, "-17", 43},
      // The first datums beyond 16 bits: those read before keep theirs.
      {"26c14n06,1,32767,   43\r\n", true, "32767", 43},
      {"26c14n06,1,32768,   43\r\n", true, "32768", 43},
      {"26c14n06,1,-32769,   43\r\n", true, "-32769", 43},
      {"26c14n06,1,2147483648,   43\r\n", true, "2147483648", 43},
      {"26c14n06,1,  -17,   43\rx\n", false, "", 0},
      {"26c14n06,1,  -17,   43 \r\n", false, "", 0},
      {"26c14n06,1,  -17,   435\r\n", false, "", 0},
      {"26c14n06,1,  -17, 43\r\n", false, "", 0},
      {"26c14n06,1,  1-7,   43\r\n", false, "", 0},
      {"26c14n06,1,     ,   43\r\n", false, "", 0},
      {"26c14n06,1,  -17,    -\r\n", false, "", 0},
      {"26c14n60,1,  -17,   43\r\n", false, "", 0},
      {"26c14n6x,1,  -17,   43\r\n", false, "", 0},
      {"26c14n06,x,  -17,   43\r\n", false, "", 0},
  };
  const std::string sameHour = "26c14n05,1,    1,   40\r\n", otherHour = "26c14m59,1,    1,   40\r\n";
  const std::string behind = "26c14n07,1,    2,   50\r\n26c14n08,1,    3,   60\r\n26c14n09,1,    4,   70\r\n";
  for (const auto& c : cases)
    for (const std::string& before : {sameHour, otherHour})
      for (const std::string& after : {behind, std::string()}) {
        TempDir dir;
        const std::string path = dir.file("DtLgTavlo.txt");
        AppendToFile(path, before + c.line + after);
        THistoryLog log;
        ASSERT_EQ(log.Open(path, THistoryTail::Take).status, THistoryReadStatus::Ok);
        const size_t others = after.empty() ? 1 : 4;
        const std::string what = c.line + " after " + before + (after.empty() ? "at the end" : "with more behind");
        ASSERT_EQ(log.Count(), others + c.record) << what;
        EXPECT_EQ(log.SkippedCount(), c.record ? 0 : 1) << what;
        EXPECT_EQ(log.DatumText(0), "1") << what;
        if (!after.empty()) {
          EXPECT_EQ(log.DatumText(log.Count() - 1), "4") << what;
        }
        if (!c.record) continue;
        // File order: the minutes grow.
        EXPECT_EQ(log.DatumText(1), c.datum) << what;
        EXPECT_EQ(log.Cycle(1), c.cycles) << what;
        EXPECT_EQ(log.Channel(1), c.line[9] == '1' && c.line[10] == '2' ? 12 : 1) << what;
        EXPECT_EQ(log.Minute(1), WallMinute(2026, 12, 14, 13, 6)) << what;
        EXPECT_EQ(log.RecordText(1) + (c.line.find('\r') != std::string::npos ? "\r\n" : "\n"), c.line) << what;
      }
}

TEST(HistoryLog, ReadsBackWhatTheRecordLineBuilderWrites) {
  const struct {
    TDateTime when;
    int channel;
    std::string datum;
    int64_t cycles;
  } cases[] = {
      {TDateTime(QDate(2026, 12, 14), QTime(13, 5, 42)), 1, "-2215", 42},
      {TDateTime(QDate(2010, 1, 1), QTime(0, 0)), 0, "17", 0},
      {TDateTime(QDate(1999, 10, 9), QTime(23, 59, 59)), 31, "0123", 123456},
      {TDateTime(QDate(2100, 2, 28), QTime(7, 7)), 12, "+5", 2147483647},
      {TDateTime(QDate(2026, 6, 1), QTime(6, 0)), 2, "2147483647", 99999},
      {TDateTime(QDate(2026, 6, 1), QTime(6, 0)), 3, "-0", -7},
  };
  TempDir dir;
  const std::string path = dir.file("DtLgTavlo.txt");
  Lines lines;
  for (const auto& c : cases) lines.push_back(BuildRecordLine(c.when, c.channel, c.datum, c.cycles));
  EXPECT_EQ(lines[0], "26c14n05,1,-2215,   42");
  AppendToFile(path, CrLf(lines));
  THistoryLog log;
  ASSERT_EQ(log.Open(path).status, THistoryReadStatus::Ok);
  ASSERT_EQ(log.Count(), std::size(cases));
  EXPECT_EQ(log.SkippedCount(), 0);
  for (size_t k = 0; k < log.Count(); ++k) {
    const size_t i = k;  // one record per run and minute: file order kept
    const auto& c = cases[log.Line(i) - 1];
    EXPECT_EQ(log.RecordText(i), lines[log.Line(i) - 1]);
    EXPECT_EQ(log.Channel(i), c.channel);
    EXPECT_EQ(log.DatumText(i), c.datum);
    EXPECT_EQ(log.Cycle(i), c.cycles);
    const QDateTime minute(c.when.date(), QTime(c.when.time().hour(), c.when.time().minute()));
    EXPECT_EQ(log.Minute(i), WallMinute(minute.date().year(), minute.date().month(), minute.date().day(),
                                        minute.time().hour(), minute.time().minute()));
  }
}

// A stamp names its minute; the cycle count, 6 s a cycle, places each record
// at its second, never outside the minute the stamp names.
TEST(HistoryLog, PlacesEachRecordAtTheSecondItsCycleCountImplies) {
  const struct {
    const char* what;
    Lines records;
    std::vector<int> seconds;
  } cases[] = {
      // Three cycles apart, 18 s: the minute's change between cycles 6 and 9
      // puts cycle 0 between :06 and :23; the middle, :14.
      {"a steady run",
       {"26c14n05,1,    1,    0", "26c14n05,1,    2,    3", "26c14n05,1,    3,    6", "26c14n06,1,    4,    9",
        "26c14n06,1,    5,   12"},
       {14, 32, 50, 8, 26}},
      // Cycle 12 came late, a minute on from cycle 9: no one offset keeps all
      // in their minutes, so the run is anchored afresh from it and nothing
      // leaves its minute.
      {"a late cycle",
       {"26c14n05,1,    1,    0", "26c14n05,1,    2,    3", "26c14n05,1,    3,    6", "26c14n06,1,    4,    9",
        "26c14n07,1,    5,   12", "26c14n07,1,    6,   15"},
       {14, 32, 50, 8, 20, 38}},
      // The count stood still while a step kept failing: the readings of one
      // count share the rest of their minute evenly.
      {"a count that stood still",
       {"26c14n05,1,    1,   30", "26c14n05,1,    2,   33", "26c14n05,1,    3,   33", "26c14n05,1,    4,   33"},
       {20, 38, 45, 52}},
      // Two channels of one cycle share its second.
      {"two channels",
       {"26c14n05,1,    1,    0", "26c14n05,2,    9,    0", "26c14n05,1,    2,    3", "26c14n05,2,    8,    3"},
       {20, 20, 38, 38}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.file("DtLgTavlo.txt");
    AppendToFile(path, CrLf(DefaultHeaderInFile() + c.records));
    THistoryLog log;
    ASSERT_EQ(log.Open(path).status, THistoryReadStatus::Ok) << c.what;
    ASSERT_EQ(log.Count(), c.records.size()) << c.what;
    std::vector<int> seconds;
    for (size_t i = 0; i < log.Count(); ++i) seconds.push_back(log.Second(i));
    EXPECT_EQ(seconds, c.seconds) << c.what;
    // Stamps stay as they were logged.
    for (size_t i = 0; i < log.Count(); ++i) EXPECT_EQ(log.RecordText(i), c.records[i]) << c.what;
  }
}

// A record that arrives later may place the earlier ones of its run better:
// the read says from which record on times moved, and following ends where
// reading it all at once does.
TEST(HistoryLog, SaysWhichRecordsNewOnesMoved) {
  TempDir dir;
  const std::string path = dir.file("DtLgTavlo.txt");
  const Lines first = {"26c14n05,1,    1,    0", "26c14n05,1,    2,    3"};
  const Lines later = {"26c14n05,1,    3,    6", "26c14n06,1,    4,    9"};
  AppendToFile(path, CrLf(DefaultHeaderInFile() + first));
  THistoryLog following;
  ASSERT_EQ(following.Open(path).status, THistoryReadStatus::Ok);
  EXPECT_EQ(following.Second(0), 20);
  AppendToFile(path, CrLf(later));
  const THistoryReadResult r = following.ReadMore();
  EXPECT_EQ(r.newRecords, 2);
  EXPECT_EQ(r.firstMoved, 0u);
  THistoryLog whole;
  ASSERT_EQ(whole.Open(path).status, THistoryReadStatus::Ok);
  ASSERT_EQ(following.Count(), whole.Count());
  for (size_t i = 0; i < whole.Count(); ++i) EXPECT_EQ(following.Time(i), whole.Time(i)) << i;
  // Nothing new: nothing moves.
  EXPECT_EQ(following.ReadMore().firstMoved, SIZE_MAX);
}

namespace {

// A run's header as Tavlo writes it with a [Channels] section: the lines its
// own routine makes, after the usual block.
Lines NamedChannelHeader(const Lines& params) {
  Lines header = HeaderInFile(params);
  for (const TChannelConfig& c :
       {TChannelConfig{0, "Air", "\xC2\xB0" "C", TChannelReader("json:/sensors/0/t"), {}, {}, {}},
        TChannelConfig{2, "Humidity", "%", TChannelReader("regex:Humidity: ([-0-9.,]+) %"), {}, {}, {}},
        TChannelConfig{3, "Pressure", "hPa", TChannelReader("json:/p"), {}, {}, {}}})
    header.push_back(ChannelHeaderLine(c));
  return header;
}

}  // namespace

TEST(HistoryLog, NamedChannelsReadWithTheirNamesUnitsAndDecimals) {
  TempDir dir;
  const std::string path = dir.file("DtLgTavlo.txt");
  // Channel 2's parameter line says temperature, but a named channel's
  // reading is the number as read. Run 2 names nothing; run 3 names the same
  // as run 1.
  const Lines run1 = {"26c14n05,1,-2215,    0", "26c14n05,0, 21.4,    0", "26c14n05,2, 65.3,    0",
                      "26c14n05,3,1013.25,    0", "26c14n06,2,-0.05,   10", "26c14n06,3,    7,   10"};
  const Lines run2 = {"26c15a00,2,   17,    0"};
  const Lines run3 = {"26c16a00,2,0.125,    0"};
  AppendToFile(path, CrLf(KPreamble + NamedChannelHeader(ParamsWithTemperatureOn(1)) + run1 +
                          HeaderInFile(ParamsWithTemperatureOn(1)) + run2 +
                          NamedChannelHeader(ParamsWithTemperatureOn(1)) + run3 +
                          Lines{"Channel 2: Late, %, json:/x"}));
  THistoryLog log;
  ASSERT_EQ(log.Open(path).status, THistoryReadStatus::Ok);
  ASSERT_EQ(log.Count(), 8u);
  // Only the channel line that came after the run's records is no header.
  ASSERT_EQ(log.SkippedCount(), 1);
  EXPECT_EQ(log.Skipped()[0].text, "Channel 2: Late, %, json:/x");

  const Lines all = run1 + run2 + run3;
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(log.RecordText(i), all[i]) << i;
  const struct {
    size_t record;
    double value;
    THistorySeries::Kind kind;
    std::string name, unit;
  } cases[] = {
      {0, -22.15, THistorySeries::Temperature, "", ""},
      {1, 21.4, THistorySeries::Named, "Air", "\xC2\xB0" "C"},
      {2, 65.3, THistorySeries::Named, "Humidity", "%"},
      {3, 1013.25, THistorySeries::Named, "Pressure", "hPa"},
      {4, -0.05, THistorySeries::Named, "Humidity", "%"},
      {5, 7, THistorySeries::Named, "Pressure", "hPa"},
      {6, 17, THistorySeries::Datum, "", ""},
      {7, 0.125, THistorySeries::Named, "Humidity", "%"},
  };
  for (const auto& c : cases) {
    const THistorySeries& s = log.Series()[log.SeriesOf(c.record)];
    EXPECT_DOUBLE_EQ(log.Value(c.record), c.value) << all[c.record];
    EXPECT_EQ(s.kind, c.kind) << all[c.record];
    EXPECT_EQ(s.channel, log.Channel(c.record));
    EXPECT_EQ(s.name, c.name) << all[c.record];
    EXPECT_EQ(s.unit, c.unit) << all[c.record];
  }
  EXPECT_FALSE(log.IsTemperature(2));
  EXPECT_EQ(log.DatumText(4), "-0.05");
  EXPECT_EQ(log.Decimals(3), 2);
  // Runs that say the same of a channel share its series.
  EXPECT_EQ(log.SeriesOf(2), log.SeriesOf(7));
  EXPECT_NE(log.SeriesOf(2), log.SeriesOf(6));
}

// What the log holds, the viewer reads: a named channel's JSON numbers as
// the device wrote them (or rounded to the digits a datum holds) are either
// logged and read back (text and value, and in the CSV) or refused by the
// writer with a reason. Lines the viewer cannot read are named by their
// channel.
TEST(HistoryLog, EveryDatumTheWriterAcceptsIsReadBackAsLogged) {
  struct TCase {
    const char* number;
    const char* logged;  // as the writer logs it; nullptr: refused
    const char* reason;  // the start of why it is not
  };
  const TCase cases[] = {
      {"21.4", "21.4", ""},
      {"0.3", "0.3", ""},
      {"1013.25", "1013.25", ""},
      {"-0.000012345", "-0.000012345", ""},
      {"123456789012", "123456789012", ""},
      {"-999999999999999", "-999999999999999", ""},
      {"0.00000000000001", "0.00000000000001", ""},
      // Doubles as an inverter writes them, rounded to 15 digits.
      {"557.33000000000004", "557.330000000000", ""},
      {"3084583.8405555557", "3084583.84055556", ""},
      {"-0.30000000000000004", "-0.30000000000000", ""},
      {"1e-20", "0.00000000000000", ""},
      {"1e20", nullptr, "too large: 21 digits before the point"},
      {"1e308", nullptr, "too large: 309 digits before the point"},
  };
  TempDir dir;
  const std::string path = dir.file("DtLgTavlo.txt");
  const TChannelReader reader("json:/sensors/0/p");
  Lines records;
  std::vector<std::string> logged;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.number);
    const TChannelReading r = reader.Read(std::string("{\"sensors\":[{\"p\":") + c.number + "}]}");
    ASSERT_EQ(r.ok, c.logged != nullptr) << r.reason;
    if (!r.ok) {
      EXPECT_EQ(r.reason.rfind(c.reason, 0), 0u) << r.reason;
      continue;
    }
    EXPECT_EQ(r.value, c.logged);
    records.push_back(BuildRecordLine(TDateTime(QDate(2026, 12, 14), QTime(13, 5)), 3, r.value, 7));
    logged.push_back(r.value);
  }
  // A line an older Tavlo wrote through a double, beyond what the viewer
  // holds: skipped, and named by its channel.
  const std::string tooLong = "26c14n05,4,100000000000000000000,    7";
  AppendToFile(path, CrLf(KPreamble + NamedChannelHeader(ParamsWithTemperatureOn(1)) + records +
                          Lines{tooLong, tooLong, "#garbage"}));

  THistoryLog log;
  ASSERT_EQ(log.Open(path, THistoryTail::Take).status, THistoryReadStatus::Ok);
  ASSERT_EQ(log.Count(), logged.size());
  for (size_t i = 0; i < logged.size(); ++i) {
    SCOPED_TRACE(logged[i]);
    EXPECT_EQ(log.DatumText(i), logged[i]);
    EXPECT_EQ(log.Value(i), std::strtod(logged[i].c_str(), nullptr));
    EXPECT_EQ(log.RecordText(i), records[i]);
  }
  EXPECT_EQ(log.SkippedCount(), 3);
  EXPECT_EQ(log.SkippedByChannel(), (std::map<int, int64_t>{{4, 2}}));
  EXPECT_EQ(SkippedByChannelText(log), "channel 4: 2");
  const std::string summary = HistoryReadSummary(log);
  EXPECT_NE(summary.find("skipped 3 lines (channel 4: 2; first at line"), std::string::npos) << summary;

  // The CSV's value column is the datum as logged.
  const std::string csv = dir.file("out.csv");
  ASSERT_EQ(WriteHistoryCsv(log, INT64_MIN, INT64_MAX, csv), "");
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);  // the column names
  for (const std::string& value : logged) {
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NE(line.find(",3," + value + "," + value + ",hPa,7,"), std::string::npos) << line;
  }
}

// Channels beyond the page's eight are named channels: their two-digit
// number in the record line and in the header's channel line, a scaled
// reading's rule with it, all read back by the viewer.
TEST(HistoryLog, ChannelThirtyOneAndItsRuleAreReadBack) {
  TempDir dir;
  const std::string path = dir.file("DtLgTavlo.txt");
  TChannelRule rule;
  ASSERT_EQ(ParseMultiply("0.01", rule), "");
  const TChannelConfig string31{31, "String 31", "A", TChannelReader("json:/inverters[serial=5678]/i", rule),
                                {}, {}, {}};
  const TChannelConfig grid{12, "Grid", "W", TChannelReader("json:/P_Grid"), {}, {}, {}};
  const std::string page = R"({"P_Grid": 557.33000000000004, "inverters": [{"serial": 1234, "i": 1},
                              {"serial": 5678, "i": 1234}]})";
  const TDateTime when(QDate(2026, 12, 14), QTime(13, 5));
  Lines records;
  std::vector<std::string> logged;
  for (const TChannelConfig* c : {&string31, &grid}) {
    const TChannelReading r = c->reader.Read(page);
    ASSERT_TRUE(r.ok) << r.reason;
    logged.push_back(r.value);
    records.push_back(BuildRecordLine(when, c->channel, r.value, 42));
  }
  EXPECT_EQ(records[0], "26c14n05,31,12.34,   42");
  EXPECT_EQ(records[1], "26c14n05,12,557.330000000000,   42");
  Lines header = HeaderInFile(ParamsWithTemperatureOn(1));
  header.push_back(ChannelHeaderLine(string31));
  header.push_back(ChannelHeaderLine(grid));
  EXPECT_EQ(header[header.size() - 2], "Channel 31: String 31, A, logged as reading * 0.01, json:/inverters[serial=5678]/i");
  AppendToFile(path, CrLf(KPreamble + header + records));

  THistoryLog log;
  ASSERT_EQ(log.Open(path, THistoryTail::Take).status, THistoryReadStatus::Ok);
  EXPECT_EQ(log.SkippedCount(), 0);
  ASSERT_EQ(log.Count(), 2u);
  const struct {
    int channel;
    const char* name;
    const char* unit;
    double value;
  } want[] = {{31, "String 31", "A", 12.34}, {12, "Grid", "W", 557.33}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].channel);
    EXPECT_EQ(log.Channel(i), want[i].channel);
    EXPECT_EQ(log.DatumText(i), logged[i]);
    EXPECT_EQ(log.RecordText(i), records[i]);
    EXPECT_DOUBLE_EQ(log.Value(i), want[i].value);
    const THistorySeries& s = log.Series()[log.SeriesOf(i)];
    EXPECT_EQ(s.kind, THistorySeries::Named);
    EXPECT_EQ(s.name, want[i].name);
    EXPECT_EQ(s.unit, want[i].unit);
  }
}
