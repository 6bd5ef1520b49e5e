// The flush of the harvest pane into the data log, through the real windows
// and real files in the fixture's working folder.
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "FileSizeLimit.h"
#include "platform/ErrorReport.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "support/AppFixture.h"
#include "support/LogTexts.h"
#include "support/LoopbackServer.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

const char* const KLog = "DtLgTavlo.txt";

// What a missing data log that cannot be made says, once, in a box and the log.
std::string CannotCreateText() {
  return "The data log DtLgTavlo.txt is missing and cannot be made: it is a link to " +
         WorkDir() + "missing/DtLgTavlo.txt, which leads nowhere (a disk not mounted, a folder gone?)";
}
std::string CannotCreateMessage() {
  return CannotCreateText() +
         ". Until then its lines wait in DtLgTavlo.txt.pending and in the harvest pane. Every write to the data log "
         "tries again.";
}

// Record lines as the decoder makes them, one per cycle.
Lines Records(int firstCycle, int count) {
  Lines out;
  for (int c = firstCycle; c < firstCycle + count; ++c) {
    std::string n = std::to_string(c);
    out.push_back("26c14n05,1,-2215," + std::string(n.size() < 5 ? 5 - n.size() : 0, ' ') + n);
  }
  return out;
}

bool Present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class DataLog : public AppFixture {
protected:
  TMemo& Pane() { return *F().meDataHarvest; }
  const Lines& PaneLines() { return Pane().Lines(); }
  std::string LogPath() const { return WorkFile(KLog); }
  std::string Log() const { return Read(LogPath()); }
  void Add(const Lines& lines) {
    for (const auto& l : lines) Pane().Add(l);
  }
  // The flush as the polling cycle runs it: inside a handler, whose errors
  // go to the default report. False when it raised.
  bool Flush() {
    return RunHandler([this] { F().ConsiderWriteToDataLogFile(true, true); });
  }
  // The main window, shown, so that its closing can be seen.
  void StartShown() {
    Start();
    F().show();
  }
  bool MainClosed() { return F().Closing() && !F().isVisible(); }
};

// --- The file a run leaves behind ---------------------------------------

TEST_F(DataLog, ThePaneGetsTheHeaderWithASpaceLineTheFileLeavesOut) {
  // Data types 0 and 2 are not temperatures; channels beyond 3 are not listed.
  WriteSettings(
      "[OtherParamSettings]\r\nDataTypeCode 0=1\r\nDataTypeCode 1=0\r\nDataTypeCode 2=2\r\n"
      "DataTypeCode 3=1\r\nDataTypeCode 4=0\r\n");
  StartShown();
  const Lines header = HeaderInFile({"0: Tture- C milli degrees eg -2215 for -22.15", "1:  zz", "2:  zz",
                                     "3: Tture- C milli degrees eg -2215 for -22.15"});
  Lines inPane = header;
  inPane.insert(inPane.end() - 1, " ");
  EXPECT_EQ(PaneLines(), inPane);
  CloseMain();
  EXPECT_EQ(Log(), CrLf(KPreamble + header));
  EXPECT_EQ(Pane().Count(), 0);
}

TEST_F(DataLog, AFirstRunCreatesTheFileWithPreambleHeaderAndRecords) {
  StartShown();
  Add({"26c14n05,1,-2215,    0", "26c14n05,1,-2214,    3"});
  CloseMain();
  EXPECT_TRUE(MainClosed());
  EXPECT_EQ(Log(), CrLf(KPreamble + DefaultHeaderInFile() + Lines{"26c14n05,1,-2215,    0", "26c14n05,1,-2214,    3"}));
  EXPECT_EQ(Pane().Count(), 0);
  // The preamble is left on view in the developer pane.
  EXPECT_EQ(R().meTmpMemoForDevelMsgs->Lines(), KPreamble);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(DataLog, ReadingsTakenFromADeviceEndUpInTheLogAsRecordLines) {
  // From tick to disk: a device page read at cycles 0 and 3 (a fetch every
  // third cycle), then the close.
  auto page = [](const std::string& datum) {
    return TLoopbackServer::response(200, "<html>\r\n<body>\r\n<pre>\r\nTavlo demo\r\n"
                                          "<!--NeXtLiNe4QRXdf001-->\r\nabcd0123" +
                                              datum + "9,021.47,065.20\r\n</pre>\r\n");
  };
  TLoopbackServer device(TLoopbackReply(page("-2215")));
  WriteSettings("[MainElements]\r\nIPAddr=" + device.url("") + "\r\nPage=index.htm\r\n");
  Start();
  Tick();
  device.setReply(TLoopbackReply(page("-2214")));
  Tick();
  Tick();
  Tick();
  ASSERT_EQ(device.connectionCount(), 2);
  CloseMain();
  EXPECT_TRUE(boxes.empty()) << boxes.front();
  EXPECT_EQ(Log(), CrLf(KPreamble + DefaultHeaderInFile() + Lines{"26c14n05,1,-2215,    0", "26c14n05,1,-2214,    3"}));
}

TEST_F(DataLog, FlushesInTheMiddleOfARunAppendWithoutRepeatingAnything) {
  Start();
  Add(Records(0, 14));
  ASSERT_TRUE(Flush());
  EXPECT_EQ(Pane().Count(), 0);
  Add(Records(14, 30));
  ASSERT_TRUE(Flush());
  ASSERT_TRUE(Flush());  // nothing pending: the file stays as it is
  Add(Records(44, 2));
  CloseMain();
  EXPECT_EQ(Log(), CrLf(KPreamble + DefaultHeaderInFile() + Records(0, 46)));
}

TEST_F(DataLog, ASecondRunAppendsItsHeaderRightAfterTheLastRecord) {
  Start();
  Add(Records(0, 3));
  CloseMain();
  DestroyTavloForms();
  Start();
  Add(Records(0, 2));
  CloseMain();
  EXPECT_EQ(Log(), CrLf(KPreamble + DefaultHeaderInFile() + Records(0, 3) + DefaultHeaderInFile() + Records(0, 2)));
}

TEST_F(DataLog, AFileMadeByHandGetsNoPreamble) {
  for (const std::string handMade : {"", "kept\r\n", "no line end"}) {
    SCOPED_TRACE(handMade);
    WriteFileAtomically(LogPath(), handMade);
    Start();
    Add(Records(7, 1));
    const Lines notes = R().meTmpMemoForDevelMsgs->Lines();
    CloseMain();
    EXPECT_EQ(Log(), handMade + CrLf(DefaultHeaderInFile() + Records(7, 1)));
    EXPECT_EQ(R().meTmpMemoForDevelMsgs->Lines(), notes);
    DestroyTavloForms();
  }
}

TEST_F(DataLog, AFlushOfAnEmptyPaneOnlyMakesSureTheFileIsThere) {
  Start();
  Pane().Clear();
  ASSERT_TRUE(Flush());
  EXPECT_EQ(Log(), CrLf(KPreamble));
  ASSERT_TRUE(Flush());
  EXPECT_EQ(Log(), CrLf(KPreamble));
  WriteFileAtomically(LogPath(), "by hand, no line end");
  CloseMain();
  EXPECT_EQ(Log(), "by hand, no line end");
}

TEST_F(DataLog, LinesAreTrimmedAndBlankOnesLeaveThePaneUnwritten) {
  Start();
  Pane().Clear();
  Add({"  a b  ", "   ", "", "\t\r", "\x01\x1f", " \x7f ", "\xa0", "\tc\x01"});
  ASSERT_TRUE(Flush());
  EXPECT_EQ(Pane().Count(), 0);
  // DEL and bytes above 127 are text, not space.
  EXPECT_EQ(Log(), CrLf(KPreamble + Lines{"a b", "\x7f", "\xa0", "c"}));
}

// --- The log cannot be created ----------------------------------------------

// A link into a folder that is not there (a disk not mounted): the log
// cannot be made. That is trouble like a full disk, not a reason to end.
class DataLogCannotCreate : public DataLog {
protected:
  void PutObstacle() { ASSERT_EQ(::symlink(WorkFile("missing/DtLgTavlo.txt").c_str(), LogPath().c_str()), 0); }
  std::string Said() {
    std::string all;
    for (const std::string& l : F().meLog->Lines()) all += l + "\n";
    return all;
  }
  // Nothing was made on the way: the link still leads nowhere.
  void ExpectNothingMade() {
    EXPECT_FALSE(Present(WorkFile("missing")));
    struct stat st;
    ASSERT_EQ(::lstat(LogPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
};

TEST_F(DataLogCannotCreate, CycleFlushesSayItOnceAndTheLinesWaitUntilTheLogCanBeMade) {
  // The polling cycle's flush, from a real tick of a cycle with no fetch due
  // (1 mod 3), so that only the log is in the way.
  StartShown();
  F().liCycles = 1;
  Add(Records(0, 14));
  const Lines before = PaneLines();
  ASSERT_GE(Pane().Count(), KHarvestFlushLines);
  PutObstacle();
  Tick();
  Tick();
  Tick();
  ASSERT_EQ(boxes, Lines{CannotCreateMessage()});
  EXPECT_FALSE(F().Closing());
  EXPECT_TRUE(F().Timer1->Enabled());
  EXPECT_EQ(PaneLines(), before);
  ExpectNothingMade();
  // The lines wait in the journal too.
  EXPECT_NE(Read(LogPath() + ".pending").find(Records(13, 1)[0]), std::string::npos);

  // The disk comes back: the next flush makes the log and writes them all.
  ASSERT_EQ(::unlink(LogPath().c_str()), 0);
  Tick();
  EXPECT_EQ(Log(), CrLf(KPreamble + DefaultHeaderInFile() + Records(0, 14)));
  EXPECT_EQ(Pane().Count(), 0);
  EXPECT_NE(Said().find("The data log DtLgTavlo.txt is written again; every line that waited is in it."),
            std::string::npos)
      << Said();
  EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(DataLogCannotCreate, ACloseStaysOpenWithItsLinesUntilTheLogCanBeMade) {
  StartShown();
  Add(Records(0, 3));
  const Lines before = PaneLines();
  PutObstacle();
  CloseMain();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], CannotCreateMessage());
  EXPECT_EQ(boxes[1], CannotCreateText());
  EXPECT_TRUE(F().isVisible());
  EXPECT_FALSE(F().Closing());
  EXPECT_EQ(PaneLines(), before);
  ExpectNothingMade();
  // A second try says why again: the user asked.
  CloseMain();
  EXPECT_EQ(boxes.size(), 3u);
  EXPECT_TRUE(F().isVisible());

  ASSERT_EQ(::unlink(LogPath().c_str()), 0);
  CloseMain();
  EXPECT_TRUE(MainClosed());
  EXPECT_EQ(Log(), CrLf(KPreamble + DefaultHeaderInFile() + Records(0, 3)));
}

TEST_F(DataLog, AFileMadeByHandAfterTheMessageGetsEveryLine) {
  // Doing what the message suggests: the next flush then finds the file and
  // writes the pane into it, with no preamble.
  ASSERT_EQ(::symlink(WorkFile("missing/DtLgTavlo.txt").c_str(), LogPath().c_str()), 0);
  onBox = [this](const std::string&) {
    ::unlink(LogPath().c_str());
    WriteFileAtomically(LogPath(), "");
  };
  StartShown();
  Add(Records(0, 14));
  ASSERT_TRUE(Flush());
  EXPECT_EQ(boxes, Lines{CannotCreateMessage()});
  EXPECT_FALSE(F().Closing());
  ASSERT_TRUE(Flush());
  EXPECT_EQ(Pane().Count(), 0);
  EXPECT_EQ(Log(), CrLf(DefaultHeaderInFile() + Records(0, 14)));
}

// A log cut by hand while the run goes on (emptied, or cut back to its first
// lines) would leave the records after the cut under no header: the run's
// header block goes in again ahead of them, said once. A log that grew, or
// was cut with no line to write, is left as it is.
TEST_F(DataLog, ALogFoundShorterThanTheRunLeftItGetsTheRunsHeaderAgain) {
  struct Case {
    const char* name;
    std::string cut;  // what is left of the log; "-": not cut
  };
  for (const Case& c : {Case{"emptied", ""}, Case{"cut to its preamble", CrLf(KPreamble)}, Case{"not cut", "-"}}) {
    SCOPED_TRACE(c.name);
    Start();
    Add(Records(0, 14));
    ASSERT_TRUE(Flush());
    const std::string before = Log();
    if (c.cut != "-") WriteFileAtomically(LogPath(), c.cut);
    // Nothing to write: the flush leaves the log alone, and the cut is
    // remembered for the one that writes.
    ASSERT_TRUE(Flush());
    Add(Records(14, 2));
    ASSERT_TRUE(Flush());
    Add(Records(16, 1));
    ASSERT_TRUE(Flush());
    size_t said = 0;
    for (const std::string& l : F().meLog->Lines()) said += l.find("is shorter than Tavlo left it") != std::string::npos;
    if (c.cut == "-") {
      EXPECT_EQ(Log(), before + CrLf(Records(14, 3)));
      EXPECT_EQ(said, 0u);
    } else {
      EXPECT_EQ(Log(), c.cut + CrLf(DefaultHeaderInFile() + Records(14, 3)));
      EXPECT_EQ(said, 1u);
    }
    DestroyTavloForms();
    ::unlink(LogPath().c_str());
    ::unlink((LogPath() + ".pending").c_str());
  }
}

// --- The log is there but cannot be opened or written --------------------

TEST_F(DataLog, ALogThatCannotBeOpenedKeepsEveryLineUntilItCan) {
  const std::string log = LogPath(), folder = WorkFile("folder");
  struct Case {
    const char* name;
    std::function<void()> put;
    const char* reason;
  };
  const Case cases[] = {
      {"a folder", [&] { ASSERT_EQ(::mkdir(log.c_str(), 0755), 0); }, "Is a directory"},
      {"a link to a folder",
       [&] {
         ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
         ASSERT_EQ(::symlink(folder.c_str(), log.c_str()), 0);
       },
       "Is a directory"},
      // A pipe with no reader: a plain open would wait for one for ever.
      {"a pipe nobody reads", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); }, "No such device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    Start();
    Add(Records(0, 14));
    const Lines before = PaneLines();
    c.put();
    EXPECT_FALSE(Flush());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("\"DtLgTavlo.txt\""), std::string::npos) << boxes[0];
    EXPECT_NE(boxes[0].find(c.reason), std::string::npos) << boxes[0];
    EXPECT_EQ(PaneLines(), before);
    EXPECT_FALSE(F().Closing());
    // The next flush, once the obstacle is gone, writes them all.
    ASSERT_EQ(::remove(LogPath().c_str()), 0);
    ::rmdir(folder.c_str());
    ASSERT_TRUE(Flush());
    EXPECT_EQ(Pane().Count(), 0);
    EXPECT_EQ(Log(), CrLf(KPreamble + DefaultHeaderInFile() + Records(0, 14)));
    ASSERT_EQ(::remove(LogPath().c_str()), 0);
    DestroyTavloForms();
  }
}

// A log that cannot grow, and one that is no plain file at all (a link the
// user made to a device): each flush fails with the reason, in a box once,
// and every line stays in the pane.
TEST_F(DataLog, ALogThatCannotTakeLinesKeepsEveryLineInThePane) {
  struct Case {
    const char* name;
    bool device;
    const char* reason;
  };
  for (const Case& c : {Case{"the disk is full", false, "File too large"},
                        Case{"a link to a device", true, "is not a plain file"}}) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    if (!c.device) WriteFileAtomically(LogPath(), "kept\r\n");
    Start();
    Add(Records(0, 14));
    const Lines before = PaneLines();
    if (c.device) {
      ASSERT_EQ(::symlink("/dev/full", LogPath().c_str()), 0);
      EXPECT_FALSE(Flush());
    } else {
      TFileSizeLimit full(6);
      EXPECT_FALSE(Flush());
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find(c.reason), std::string::npos) << boxes[0];
    EXPECT_EQ(PaneLines(), before);
    DestroyTavloForms();
    ::unlink(LogPath().c_str());
    ::unlink((LogPath() + ".pending").c_str());
  }
}

TEST_F(DataLog, AWriteThatFailsPartWayKeepsTheFailedLineAndAllAfterIt) {
  // A disk that fills up in the middle of the eighth line of the flush.
  WriteFileAtomically(LogPath(), "kept\r\n");
  Start();
  Add(Records(0, 5));
  const Lines written = DefaultHeaderInFile() + Records(0, 5);
  const Lines pane = PaneLines();
  const size_t fits = CrLf(Lines(written.begin(), written.begin() + 7)).size();
  ASSERT_GT(written[7].size(), 10u);
  {
    TFileSizeLimit limit(6 + fits + 10);
    EXPECT_FALSE(Flush());
  }
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("\"DtLgTavlo.txt\""), std::string::npos) << boxes[0];
  // Whole lines only, and exactly those that left the pane.
  EXPECT_EQ(Log(), "kept\r\n" + CrLf(Lines(written.begin(), written.begin() + 7)));
  EXPECT_EQ(PaneLines(), Lines(pane.begin() + 7, pane.end()));
  ASSERT_TRUE(Flush());
  EXPECT_EQ(Log(), "kept\r\n" + CrLf(written));
  EXPECT_EQ(Pane().Count(), 0);
}

// --- A close whose flush fails with an I/O error ---------------------------

TEST_F(DataLog, ACloseThatCannotWriteTheLogStaysOpenUntilItCan) {
  for (const char* obstacle : {"folder", "full disk"}) {
    SCOPED_TRACE(obstacle);
    boxes.clear();
    StartShown();
    Add(Records(0, 3));
    const Lines before = PaneLines();
    if (std::string(obstacle) == "folder")
      ASSERT_EQ(::mkdir(LogPath().c_str(), 0755), 0);
    else
      ASSERT_EQ(::symlink("/dev/full", LogPath().c_str()), 0);
    CloseMain();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("DtLgTavlo.txt"), std::string::npos) << boxes[0];
    EXPECT_TRUE(F().isVisible());
    EXPECT_FALSE(F().Closing());
    EXPECT_EQ(PaneLines(), before);
    // Nor were the settings written: the close did not get that far.
    EXPECT_FALSE(FileExists(ExeFile(KIniFileName)));

    ASSERT_EQ(::remove(LogPath().c_str()), 0);
    CloseMain();
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(MainClosed());
    EXPECT_EQ(Log(), CrLf(KPreamble + DefaultHeaderInFile() + Records(0, 3)));
    EXPECT_TRUE(FileExists(ExeFile(KIniFileName)));
    ASSERT_EQ(::remove(LogPath().c_str()), 0);
    ASSERT_EQ(::remove(ExeFile(KIniFileName).c_str()), 0);
    DestroyTavloForms();
  }
}

}  // namespace
