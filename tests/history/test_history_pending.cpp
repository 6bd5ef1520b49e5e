// Following a log while Tavlo runs: the readings that wait in the journal
// beside it show at once, and the flush that writes them changes nothing of
// what is shown.
#include <gtest/gtest.h>

#include "history/HistoryLog.h"
#include "platform/FileSystem.h"
#include "support/LogTexts.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

TEST(HistoryPending, JournalLinesShowNowAndAreNotTakenTwiceWhenFlushed) {
  TempDir dir;
  const std::string path = dir.file("DtLgTavlo.txt");
  AppendToFile(path, CrLf(KPreamble + DefaultHeaderInFile() + Lines{"26c14n05,1,-2215,    0"}));
  const auto journal = [&](const Lines& lines) {
    const std::string marker = "=== pending since data log byte " + std::to_string(ReadFileBytes(path).size());
    WriteFileAtomically(path + ".pending", CrLf(Lines{marker} + lines));
  };
  // Blank lines and padding go as the flush would write them.
  journal({"26c14n05,1,-2214,    3", " ", "26c14n06,1,-2213,    6  "});
  EXPECT_EQ(PendingLogLines(path), "26c14n05,1,-2214,    3\r\n26c14n06,1,-2213,    6\r\n");

  THistoryLog log;
  ASSERT_EQ(log.Open(path).status, THistoryReadStatus::Ok);
  THistoryReadResult r = log.ReadMore(PendingLogLines(path));
  EXPECT_EQ(r.newRecords, 2);
  ASSERT_EQ(log.Count(), 3u);
  EXPECT_EQ(log.Datum(2), -2213);
  EXPECT_GT(log.PendingBytes(), 0u);

  // Nothing new: taken again, not twice.
  r = log.ReadMore(PendingLogLines(path));
  EXPECT_EQ(log.Count(), 3u);
  EXPECT_FALSE(r.restarted);

  // The flush: the log takes them, the journal is emptied. Read once, no
  // second copy, no reading from the start.
  AppendToFile(path, "26c14n05,1,-2214,    3\r\n26c14n06,1,-2213,    6\r\n");
  WriteFileAtomically(path + ".pending", "");
  r = log.ReadMore(PendingLogLines(path));
  EXPECT_FALSE(r.restarted);
  EXPECT_EQ(r.newRecords, 0);
  EXPECT_EQ(log.Count(), 3u);
  EXPECT_EQ(log.PendingBytes(), 0u);
  EXPECT_EQ(log.Line(2), 23);

  // Lines that never reached the log (taken back by hand, a log begun anew):
  // the log is read again as it is.
  journal({"26c14n07,1,-2212,    9"});
  log.ReadMore(PendingLogLines(path));
  ASSERT_EQ(log.Count(), 4u);
  AppendToFile(path, "26c14n08,1,-2000,   12\r\n");
  WriteFileAtomically(path + ".pending", "");
  r = log.ReadMore(PendingLogLines(path));
  EXPECT_TRUE(r.restarted);
  ASSERT_EQ(log.Count(), 4u);
  EXPECT_EQ(log.Datum(3), -2000);

  // A journal whose lines would not follow what the log holds (a flush that
  // failed part-way) shows nothing ahead of the log.
  WriteFileAtomically(path + ".pending", "=== pending since data log byte 12\r\n26c14n09,1,-1999,   15\r\n");
  EXPECT_EQ(PendingLogLines(path), "");
}
