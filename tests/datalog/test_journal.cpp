// The journal of harvest lines not yet in the data log: what it holds while
// the program runs, and what the next start makes of one that a kill or a
// power cut left behind, whatever moment the crash fell on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTextCursor>
#include <string>
#include <vector>

#include "JournalText.h"
#include "datalog/journal.h"
#include "platform/FileSystem.h"
#include "support/AppFixture.h"
#include "support/LogTexts.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

std::string Since(size_t byte) { return "=== pending since data log byte " + std::to_string(byte) + "\r\n"; }
const std::string KSinceCreation = "=== pending since data log creation\r\n";

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

TEST(Journal, StartRecoversExactlyWhatTheDataLogLacks) {
  const std::string before = "earlier run\r\n";  // what the log held when the lines began
  const std::string pane = "head\r\n \r\nr1\r\nr2\r\n";  // the blank line is never written
  const std::string written = "head\r\nr1\r\nr2\r\n";
  const std::string preamble = CrLf(KPreamble);
  struct Case {
    const char* name;
    std::string log;      // "-" for no log
    std::string journal;
    std::string logAfter;
    int pending, recovered;
  };
  const Case cases[] = {
      {"killed before the flush", before, Since(before.size()) + pane, before + written, 4, 3},
      {"killed between syncing the log and emptying the journal", before + written, Since(before.size()) + pane,
       before + written, 4, 0},
      {"killed in the flush after a whole line", before + "head\r\n", Since(before.size()) + pane, before + written,
       4, 2},
      {"killed in the middle of a line", before + "head\r\nr", Since(before.size()) + pane, before + written, 4, 2},
      {"killed between CR and LF", before + "head\r", Since(before.size()) + pane, before + written, 4, 3},
      // The log happens to end with the same text (a run that took no
      // reading, a run restarted in the same minute): that is no reason to
      // skip the lines.
      {"log ends with the same lines from before", before + "head\r\nr1\r\n",
       Since(before.size() + 12) + "head\r\nr1\r\n", before + "head\r\nr1\r\nhead\r\nr1\r\n", 2, 2},
      {"the flush would have made the log", "-", KSinceCreation + pane, preamble + written, 4, 3},
      {"killed while the log was being made", preamble.substr(0, 50), KSinceCreation + pane, preamble + written, 4,
       3},
      {"the flush made the log and wrote it all", preamble + written, KSinceCreation + pane, preamble + written, 4,
       0},
      {"the log was removed since", "-", Since(before.size()) + pane, preamble + written, 4, 3},
      // Changed by something else: a line twice is better than a line lost.
      {"something else wrote to the log", before + "by hand\r\n", Since(before.size()) + pane,
       before + "by hand\r\n" + written, 4, 3},
      {"the log is shorter than it was", before, Since(before.size() + 100) + pane, before + written, 4, 3},
      {"the first line is missing", before, pane, before + written, 4, 3},
      {"the last line was being added", before, Since(before.size()) + "head\r\nr1\r\nr", before + "head\r\nr1\r\n",
       2, 2},
      {"nothing but the first line", before, Since(before.size()), before, 0, 0},
      {"an empty journal", before, "", before, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = dir.file("DtLgTavlo.txt"), journal = log + KJournalSuffix;
    if (c.log != "-") WriteFileAtomically(log, c.log);
    WriteFileAtomically(journal, c.journal);
    const TJournalRecovery r = RecoverJournal(log);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.pending, c.pending);
    EXPECT_EQ(r.recovered, c.recovered);
    EXPECT_EQ(r.createdLog, c.log == "-");
    EXPECT_EQ(ReadFileBytes(log), c.logAfter);
    EXPECT_EQ(ReadFileBytes(journal), "");
    // A second start finds nothing to do.
    EXPECT_EQ(RecoverJournal(log).pending, 0);
    EXPECT_EQ(ReadFileBytes(log), c.logAfter);
  }

  TempDir dir;
  EXPECT_EQ(RecoverJournal(dir.file("DtLgTavlo.txt")).pending, 0);
  EXPECT_FALSE(Exists(dir.file("DtLgTavlo.txt")));
}

TEST(Journal, LinesThatCannotBeWrittenAtStartStayPending) {
  TempDir dir;
  const std::string log = dir.file("DtLgTavlo.txt"), journal = log + KJournalSuffix;
  // A folder where the log should be: it can be neither made nor appended to.
  ASSERT_EQ(::mkdir(log.c_str(), 0755), 0);
  const std::string content = KSinceCreation + "head\r\n \r\nr1\r\n";
  WriteFileAtomically(journal, content);
  const TJournalRecovery r = RecoverJournal(log);
  EXPECT_NE(r.error.find("DtLgTavlo.txt"), std::string::npos) << r.error;
  EXPECT_EQ(r.recovered, 0);
  EXPECT_EQ(r.unwritten, (std::vector<std::string>{"head", " ", "r1"}));
  EXPECT_EQ(ReadFileBytes(journal), content);
}

TEST(Journal, HoldsTheLinesSinceTheLastFlushBehindWhereTheLogStood) {
  TempDir dir;
  const std::string log = dir.file("DtLgTavlo.txt"), path = log + KJournalSuffix;
  THarvestJournal journal(log);
  EXPECT_EQ(journal.Path(), path);
  EXPECT_EQ(JournalText(ReadFileBytes(path)), "");
  journal.Add("a");
  journal.Add(" ");
  EXPECT_EQ(JournalText(ReadFileBytes(path)), KSinceCreation + "a\r\n \r\n");
  WriteFileAtomically(log, "12345\r\n");
  journal.Empty();
  EXPECT_EQ(JournalText(ReadFileBytes(path)), "");
  journal.Add("b");
  EXPECT_EQ(JournalText(ReadFileBytes(path)), Since(7) + "b\r\n");
  journal.Replace({"x", "y"});
  EXPECT_EQ(JournalText(ReadFileBytes(path)), Since(7) + "x\r\ny\r\n");
  journal.Add("z");
  EXPECT_EQ(JournalText(ReadFileBytes(path)), Since(7) + "x\r\ny\r\nz\r\n");
  journal.Replace({});
  EXPECT_EQ(JournalText(ReadFileBytes(path)), "");

  // A journal that already holds lines (they could not be written at start)
  // is carried on where it stands.
  journal.Add("c");
  THarvestJournal again(log);
  again.Add("d");
  EXPECT_EQ(JournalText(ReadFileBytes(path)), Since(7) + "c\r\nd\r\n");
}

// An emptying clears the first byte and syncs it before the rest: a power
// cut in between leaves old lines after a NUL byte. They are in the data log
// already; neither a start nor the next lines may take them for lines.
TEST(Journal, AnEmptyingCutShortByAPowerCutLeavesNoLineBehind) {
  TempDir dir;
  const std::string log = dir.file("DtLgTavlo.txt"), path = log + KJournalSuffix;
  WriteFileAtomically(log, "before\r\nr1\r\nr2\r\n");
  const std::string old = Since(8) + "r1\r\nr2\r\n";
  WriteFileAtomically(path, std::string(1, '\0') + old.substr(1) + std::string(100, '\0'));
  const TJournalRecovery r = RecoverJournal(log);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.pending, 0);
  EXPECT_EQ(ReadFileBytes(log), "before\r\nr1\r\nr2\r\n");
  THarvestJournal journal(log);
  EXPECT_EQ(journal.Held(), 0);
  journal.Add("r3");
  const std::string bytes = ReadFileBytes(path);
  const std::string lines = Since(16) + "r3\r\n";
  EXPECT_EQ(JournalText(bytes), lines);
  EXPECT_EQ(bytes.find_first_not_of('\0', lines.size()), std::string::npos);
  EXPECT_EQ(journal.Pending(), std::vector<std::string>{"r3"});
}

// The program's own windows: the journal follows the harvest pane, a flush
// empties it, and a run that ended without closing has its lines written at
// the next start, which says so.
class JournalInTheProgram : public AppFixture {
protected:
  std::string Journal() { return JournalText(Read(WorkFile("DtLgTavlo.txt.pending"))); }
  Lines PaneInJournal() {
    std::string j = Journal();
    Lines out;
    if (j.empty()) return out;
    j.erase(0, j.find("\r\n") + 2);
    for (size_t end; (end = j.find("\r\n")) != std::string::npos; j.erase(0, end + 2)) out.push_back(j.substr(0, end));
    return out;
  }
};

TEST_F(JournalInTheProgram, FollowsThePaneUntilAFlushAndIsRecoveredAfterACrash) {
  Start();
  TMemo& pane = *F().meDataHarvest;
  EXPECT_EQ(Journal().rfind(KSinceCreation, 0), 0u);
  EXPECT_EQ(PaneInJournal(), pane.Lines());
  pane.Add("26c14n05,1,-2215,    0");
  EXPECT_EQ(PaneInJournal(), pane.Lines());
  F().ConsiderWriteToDataLogFile(true, true);
  EXPECT_EQ(Journal(), "");
  const std::string log = Read(WorkFile("DtLgTavlo.txt"));

  // Lines the user types over are the ones kept.
  pane.Add("26c14n05,1,-2214,    1");
  pane.moveCursor(QTextCursor::End);
  pane.insertPlainText("9");
  EXPECT_EQ(PaneInJournal(), Lines{"26c14n05,1,-2214,    19"});
  pane.Add("26c14n05,1,-2213,    2");
  EXPECT_EQ(Journal(), Since(log.size()) + "26c14n05,1,-2214,    19\r\n26c14n05,1,-2213,    2\r\n");

  // The run ends with no close (as a kill would end it): no flush.
  DestroyTavloForms();
  EXPECT_EQ(Read(WorkFile("DtLgTavlo.txt")), log);
  Start();
  EXPECT_EQ(Read(WorkFile("DtLgTavlo.txt")), log + "26c14n05,1,-2214,    19\r\n26c14n05,1,-2213,    2\r\n");
  EXPECT_EQ(F().meLog->Lines(),
            Lines{"2026-12-14 13:05:00 Recovered 2 line(s) from DtLgTavlo.txt.pending into DtLgTavlo.txt: "
                  "the last run ended before it wrote them."});
  // The new run's header is pending in its turn.
  EXPECT_EQ(PaneInJournal(), DefaultHeaderInPane());
  EXPECT_TRUE(boxes.empty());
}
