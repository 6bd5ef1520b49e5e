// The road of a record line from the cycle to the data log, through the
// faults a program left alone for weeks meets: a journal or a data log that
// cannot be written, a data log that cannot be made, a working folder
// removed, a full disk, a stop in the middle of it. Each time the data log
// ends with every reading once, and what the program says about waiting
// lines is what its journal really holds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "FileSizeLimit.h"
#include "JournalText.h"
#include "datalog/Harvest.h"
#include "platform/Clock.h"
#include "platform/ErrorReport.h"
#include "platform/FileSystem.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"
#include "platform/TestSeams.h"
#include "poll/PollFixture.h"
#include "support/LogTexts.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

// Record lines as the decoder makes them, one per cycle.
Lines Records(int firstCycle, int count) {
  Lines out;
  for (int c = firstCycle; c < firstCycle + count; ++c) {
    std::string n = std::to_string(c);
    out.push_back("26c14n05,1,-2215," + std::string(n.size() < 5 ? 5 - n.size() : 0, ' ') + n);
  }
  return out;
}

Lines SplitCrLf(std::string text) {
  Lines out;
  for (size_t end; (end = text.find("\r\n")) != std::string::npos; text.erase(0, end + 2))
    out.push_back(text.substr(0, end));
  return out;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RecordRoad : public PollFixture {
protected:
  // In the working folder of the moment.
  std::string LogPath() const { return WorkDir() + KDataLogFileName; }
  std::string JournalPath() const { return LogPath() + KJournalSuffix; }
  Lines LogLines() const { return FileExists(LogPath()) ? SplitCrLf(Read(LogPath())) : Lines{}; }
  Lines LogRecords() const {
    Lines out;
    for (const std::string& l : LogLines())
      if (l.starts_with("26c14n05,")) out.push_back(l);
    return out;
  }
  // The journal's pending lines, its first line left out.
  Lines JournalLines() const {
    Lines lines = SplitCrLf(JournalText(Read(JournalPath())));
    if (!lines.empty() && lines.front().starts_with("=== pending since")) lines.erase(lines.begin());
    return lines;
  }
  Lines JournalRecords() const {
    Lines out;
    for (const std::string& l : JournalLines())
      if (l.starts_with("26c14n05,")) out.push_back(l);
    return out;
  }
  // As a cycle hands them over, one reading a cycle.
  void AddRecords(int first, int count) {
    for (const std::string& line : Records(first, count)) F().AddRecordLines({line});
  }
  bool Flush() {
    return RunHandler([this] { F().ConsiderWriteToDataLogFile(true, true); });
  }
  // The close a stop signal makes; what it said, if it said anything.
  std::string Stop() {
    const size_t before = F().meLog->Lines().size();
    SetStopSignalledForTests(true);
    CloseMain();
    SetStopSignalledForTests(false);
    EXPECT_TRUE(F().Closing() || !F().isVisible());
    std::string said;
    const Lines& log = F().meLog->Lines();
    // (Not a count of repeats that the close summed up.)
    for (size_t i = before; i < log.size(); ++i)
      if (Contains(log[i], "Error: ") && !Contains(log[i], " same again ")) said = log[i].substr(log[i].find("Error: "));
    return said;
  }
  Lines LogLinesWith(const std::string& part) const {
    Lines out;
    for (const std::string& l : Tavlof1->meLog->Lines())
      if (Contains(l, part)) out.push_back(l);
    return out;
  }
  std::string Said() const {
    std::string all;
    for (const std::string& l : Tavlof1->meLog->Lines()) all += l + "\n";
    return all;
  }
  void Restart() {
    DestroyTavloForms();
    Start();
  }
  // A fresh working folder for the next case.
  void Fresh() {
    DestroyTavloForms();
    for (const auto& entry : std::filesystem::directory_iterator(workDir.path()))
      std::filesystem::remove_all(entry.path());
    std::filesystem::remove(ExeFile(KIniFileName));
    boxes.clear();
  }
  int64_t LogSize() const { return static_cast<int64_t>(Read(LogPath()).size()); }
};

}  // namespace

// Each case runs a program, ends it with a stop signal while the data log
// (and maybe the journal) cannot be written, and starts it again. Checked
// at the stop: the data log, the journal, the counts and what the close
// says; after the next start: every kept reading in the log once.
TEST_F(RecordRoad, EveryKeptReadingReachesTheLogOnceAndTheCloseSaysWhatIsKept) {
  struct TCase {
    const char* name;
    // Runs the program up to the stop; returns what the close said.
    std::function<std::string()> run;
    int logged;             // records in the data log after the stop
    int journaled;          // records in the journal after the stop (-1: as many as it took)
    int journalFrom;        // the first of them
    int made, countLogged;  // the published counts at the stop
    // What the close says after its reason ("" when the close wrote everything).
    std::function<std::string(int journaled)> said;
    int afterRestart;  // records in the data log after the next start
  };
  const TCase cases[] = {
      {"added, flushed, closed",
       [&] {
         AddRecords(0, 14);
         EXPECT_TRUE(Flush());
         AddRecords(14, 3);
         return Stop();
       },
       17, 0, 0, 17, 17, [](int) { return std::string(); }, 17},
      {"the data log cannot grow",
       [&] {
         AddRecords(0, 14);
         EXPECT_TRUE(Flush());
         TFileSizeLimit full(static_cast<rlim_t>(LogSize()));
         AddRecords(14, 3);
         return Stop();
       },
       14, 3, 14, 17, 14,
       [](int) { return std::string("3 line(s) wait in DtLgTavlo.txt.pending; the next start writes them to the data log."); },
       17},
      {"the data log fills up part-way through a flush",
       [&] {
         AddRecords(0, 14);
         EXPECT_TRUE(Flush());
         AddRecords(14, 3);
         TFileSizeLimit full(static_cast<rlim_t>(LogSize() + 30));
         EXPECT_FALSE(Flush());
         return Stop();
       },
       15, 3, 14, 17, 14,
       // The journal still holds the line the log took; it is not waiting.
       [](int) { return std::string("2 line(s) wait in DtLgTavlo.txt.pending; the next start writes them to the data log."); },
       17},
      {"neither the data log nor the journal can grow",
       [&] {
         AddRecords(0, 14);
         EXPECT_TRUE(Flush());
         // The journal starts empty and may grow to the log's size: it takes
         // the first few dozen readings and fails on the rest.
         TFileSizeLimit full(static_cast<rlim_t>(LogSize()));
         AddRecords(14, 60);
         return Stop();
       },
       14, -1, 14, 74, 14,
       [](int journaled) {
         return std::to_string(journaled) + " line(s) wait in DtLgTavlo.txt.pending; the next start writes them to the data log. " +
                std::to_string(60 - journaled) + " line(s), " + std::to_string(60 - journaled) +
                " of them readings, are lost with this stop: DtLgTavlo.txt.pending could not take them. In all " +
                std::to_string(60 - journaled) + " reading(s) were lost since Tavlo started.";
       },
       -1},
      {"the journal could not grow for a while, then the log took everything",
       [&] {
         AddRecords(0, 14);
         EXPECT_TRUE(Flush());
         {
           TFileSizeLimit full(static_cast<rlim_t>(LogSize()));
           AddRecords(14, 60);
         }
         EXPECT_TRUE(Flush());
         EXPECT_TRUE(Contains(Said(), "DtLgTavlo.txt.pending takes lines again")) << Said();
         return Stop();
       },
       74, 0, 0, 74, 74, [](int) { return std::string(); }, 74},
      {"the data log is a link that leads nowhere",
       [&] {
         EXPECT_EQ(::symlink(WorkFile("unmounted/DtLgTavlo.txt").c_str(), LogPath().c_str()), 0);
         AddRecords(0, 14);
         EXPECT_TRUE(Flush());
         AddRecords(14, 3);
         EXPECT_TRUE(Flush());
         // Said once, in a box and the log, however often a flush tries.
         EXPECT_EQ(boxes.size(), 1u);
         if (!boxes.empty()) {
           EXPECT_TRUE(Contains(boxes[0], "The data log DtLgTavlo.txt is missing and cannot be made: it is a link to " +
                                              WorkFile("unmounted/DtLgTavlo.txt") + ", which leads nowhere"))
               << boxes[0];
           EXPECT_TRUE(Contains(boxes[0], "Until then its lines wait in DtLgTavlo.txt.pending and in the harvest pane."))
               << boxes[0];
         }
         const std::string said = Stop();
         ::unlink(LogPath().c_str());
         return said;
       },
       0, 17, 0, 17, 0,
       // The run's header waits with the readings.
       [](int) { return std::string("33 line(s) wait in DtLgTavlo.txt.pending; the next start writes them to the data log."); },
       17},
  };
  TLoopbackServer server(Ok(ValidPage()));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // A device that is never due: only the records the case adds count.
    StartAt(server, "1000");
    const std::string said = c.run();
    EXPECT_EQ(LogRecords(), Records(0, c.logged));
    const Lines journaled = JournalRecords();
    if (c.journaled >= 0) {
      EXPECT_EQ(journaled, Records(c.journalFrom, c.journaled));
    } else {
      // Some of the readings, the oldest first, and not all of them.
      ASSERT_GT(journaled.size(), 0u);
      ASSERT_LT(journaled.size(), 60u);
      EXPECT_EQ(journaled, Records(14, static_cast<int>(journaled.size())));
    }
    EXPECT_EQ(F().stats.recordsMade, c.made);
    EXPECT_EQ(F().stats.recordsLogged, c.countLogged);
    const std::string want = c.said(static_cast<int>(journaled.size()));
    if (want.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_TRUE(said.ends_with(" " + want)) << said;
    }

    Restart();
    const int all = c.afterRestart >= 0 ? c.afterRestart : 14 + static_cast<int>(journaled.size());
    EXPECT_EQ(LogRecords(), Records(0, all));
    EXPECT_EQ(JournalLines(), DefaultHeaderInPane());
    const std::string log = Read(LogPath());
    EXPECT_TRUE(log.starts_with(CrLf(KPreamble + DefaultHeaderInFile()))) << log;
  }
}

// The working folder removed under a running program: the program goes on;
// the folder, its lock, the journal and the data log come back, the log with
// its preamble and the run's header, and every reading since the last flush
// before the removal is in it once.
TEST_F(RecordRoad, AWorkingFolderRemovedWhileRunningIsMadeAgainWithItsLock) {
  std::atomic<int> served{0};
  TLoopbackServer server([&](const std::string&) {
    char data[64];
    std::snprintf(data, sizeof data, "ABCD0123%05d0,021.47,065.20", ++served % 100000);
    return Ok(PageWith(KFmtLine, data));
  });
  TInstanceLock lock(workDir.path());
  ASSERT_TRUE(lock.Held());
  StartAt(server, "1");
  while (!FileExists(LogPath())) Tick();
  // Half-way to the next flush, so that the removed journal holds readings.
  for (int i = 0; i < 10; ++i) Tick();
  const Lines before = LogRecords();
  ASSERT_FALSE(before.empty());
  std::filesystem::remove_all(workDir.path());

  Tick();
  EXPECT_TRUE(std::filesystem::is_directory(workDir.path()));
  EXPECT_TRUE(FileExists(JournalPath()));
  for (int i = 0; i < 40; ++i) Tick();
  EXPECT_FALSE(F().Closing());
  EXPECT_TRUE(boxes.empty()) << boxes.front();

  // The log begins again as a run begins it, and goes on from the last
  // reading the removed one held, none missing, none twice.
  const std::string log = Read(LogPath());
  ASSERT_TRUE(log.starts_with(CrLf(KPreamble + DefaultHeaderInFile()))) << log;
  const Lines after = LogRecords();
  ASSERT_FALSE(after.empty());
  auto page = [](const std::string& record) { return std::stoi(record.substr(11, 5)); };
  EXPECT_EQ(page(after.front()), page(before.back()) + 1);
  for (size_t i = 1; i < after.size(); ++i) EXPECT_EQ(page(after[i]), page(after[i - 1]) + 1) << after[i];
  EXPECT_EQ(page(after.back()) + static_cast<int>(JournalRecords().size()), served.load());

  // The lock is in the new folder, and held: a second start is turned away.
  TInstanceLock second(workDir.path());
  EXPECT_EQ(second.Outcome(), TInstanceLock::TOutcome::TakenByOther);
  const std::string said = Said();
  std::string folder = workDir.path();
  folder.pop_back();
  EXPECT_TRUE(Contains(said, "The working folder " + folder +
                                 " was removed while Tavlo ran; it is made again, and the data log begins again in "
                                 "it with its preamble and this run's header."))
      << said;
  EXPECT_TRUE(Contains(said, "The lock file Tavlo.lock was gone from the working folder; it is made and taken again."))
      << said;
  EXPECT_TRUE(Contains(said, "DtLgTavlo.txt.pending was removed while Tavlo ran; it is made again with the "))
      << said;
  // Each said once.
  EXPECT_EQ(said.find("The working folder"), said.rfind("The working folder"));
}

// Whatever stands in the journal's place that is not a plain file of its
// own is left alone: not written, not emptied, not read into the data log.
// The readings still reach the data log.
TEST_F(RecordRoad, AJournalThatIsALinkIsRefusedAndLeftAsItIs) {
  TempDir outside;
  const std::string secret = outside.file("secret.txt");
  const std::string content = "=== pending since data log creation\r\nnot a reading\r\n";
  struct TCase {
    const char* name;
    std::function<void()> put;
  } cases[] = {
      {"a link to a file elsewhere", [&] { ASSERT_EQ(::symlink(secret.c_str(), JournalPath().c_str()), 0); }},
      {"a second name of a file elsewhere", [&] { ASSERT_EQ(::link(secret.c_str(), JournalPath().c_str()), 0); }},
      {"a link that leads nowhere",
       [&] { ASSERT_EQ(::symlink(outside.file("none").c_str(), JournalPath().c_str()), 0); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    WriteFileAtomically(secret, content);
    c.put();
    Start();
    AddRecords(0, 3);
    CloseMain();
    EXPECT_EQ(Read(secret), content);
    EXPECT_FALSE(FileExists(outside.file("none")));
    EXPECT_TRUE(Contains(Said(), "Readings are not kept safe from a crash until DtLgTavlo.txt.pending can be used: "
                                 "\"DtLgTavlo.txt.pending\" is not a plain file of its own"))
        << Said();
    EXPECT_EQ(LogRecords(), Records(0, 3));
    // Nor does the next start read it into the log.
    Restart();
    EXPECT_EQ(Read(secret), content);
    EXPECT_EQ(LogRecords(), Records(0, 3));
    EXPECT_FALSE(Contains(Read(LogPath()), "not a reading"));
  }
}

// The journal keeps room for its next lines inside its file, after them, so
// that they are written into space the disk gave already; emptying it never
// gives that space back; a start reads its lines, not its room, and leaves
// the room where it is.
TEST(JournalRoom, IsKeptAfterTheLinesAndNeverGivenBack) {
  TempDir dir;
  const std::string log = dir.file("DtLgTavlo.txt"), path = log + KJournalSuffix;
  struct TSpace {
    int64_t size, blocks;
  };
  auto space = [&] {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return TSpace{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_blocks) * 512};
  };
  THarvestJournal journal(log);
  const TSpace first = space();
  EXPECT_GE(first.size, KJournalReserveBytes);
  EXPECT_GE(first.blocks, KJournalReserveBytes);
  EXPECT_EQ(journal.Room(), first.size);
  EXPECT_EQ(JournalText(ReadFileBytes(path)), "");
  journal.Add(Records(0, 2));
  const std::string lines = "=== pending since data log creation\r\n" + CrLf(Records(0, 2));
  EXPECT_EQ(JournalText(ReadFileBytes(path)), lines);
  // Written into the room: nothing grew, and a few lines do not call for more.
  EXPECT_EQ(space().size, first.size);
  EXPECT_EQ(journal.Room(), first.size - static_cast<int64_t>(lines.size()));
  WriteFileAtomically(log, "x\r\n");
  journal.Empty();
  EXPECT_EQ(JournalText(ReadFileBytes(path)), "");
  EXPECT_EQ(ReadFileBytes(path), std::string(static_cast<size_t>(first.size), '\0'));
  EXPECT_GE(space().blocks, first.blocks);
  EXPECT_EQ(journal.Room(), first.size);
  // More lines than a step of room: it is topped up, and only then.
  const Lines many = Records(2, 400);
  journal.Add(many);
  EXPECT_GE(journal.Room(), KJournalReserveBytes - KJournalRoomStep);
  EXPECT_GT(space().size, first.size);
  // A start reads the lines, not the room, and empties the journal in place.
  const TSpace before = space();
  const TJournalRecovery r = RecoverJournal(log);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.recovered, 400);
  EXPECT_EQ(ReadFileBytes(log), "x\r\n" + CrLf(many));
  EXPECT_EQ(JournalText(ReadFileBytes(path)), "");
  EXPECT_EQ(space().size, before.size);
  EXPECT_GE(space().blocks, before.blocks);
  // And the next run carries on in that room.
  THarvestJournal again(log);
  again.Add("y");
  EXPECT_EQ(JournalText(ReadFileBytes(path)), "=== pending since data log byte " +
                                                  std::to_string(ReadFileBytes(log).size()) + "\r\ny\r\n");
  EXPECT_EQ(space().size, before.size);
}

// A disk that cannot give the whole room gives what it has, halving down to
// an hour of readings; less than that is not taken. The harvest says how
// long the room it got lasts.
TEST_F(RecordRoad, ADiskWithLittleSpaceGivesTheJournalWhatFits) {
  const std::string disk = WorkFile("small");
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  if (::mount("tavlo-test", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=300k") != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  struct TUnmount {
    std::string at;
    ~TUnmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  const std::string log = disk + "/" + KDataLogFileName;
  {
    THarvestJournal journal(log, 4096);
    // 300 KiB of disk: half the room fits, the whole does not.
    EXPECT_EQ(journal.Room(), KJournalReserveBytes / 2);
  }
  ::unlink((log + KJournalSuffix).c_str());
  {
    // An hour's readings would be more than the disk has: no room at all.
    THarvestJournal journal(log, 400 * 1024);
    EXPECT_EQ(journal.Room(), 0);
    journal.Add("still taken");
    EXPECT_EQ(JournalText(ReadFileBytes(log + KJournalSuffix)), "=== pending since data log creation\r\nstill taken\r\n");
  }
  ::unlink((log + KJournalSuffix).c_str());
  SetWorkDir(disk);
  Start();
  EXPECT_TRUE(Contains(Said(), "The disk keeps only 256 KiB for DtLgTavlo.txt.pending (512 KiB wanted): should it "
                               "fill up, that takes about "))
      << Said();
  DestroyTavloForms();
  SetWorkDir(workDir.path());
}

// A full disk for real (a small memory file system): the readings of the
// time it stays full go to the journal's room, a stop while it is still full
// says they wait there, and the start after space came back writes each of
// them once.
TEST_F(RecordRoad, AFullDiskLosesNoReadingAcrossAStop) {
  const std::string disk = WorkFile("disk");
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  if (::mount("tavlo-test", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  struct TUnmount {
    std::string at;
    ~TUnmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  SetWorkDir(disk);
  const std::string log = disk + "/" + KDataLogFileName;
  Start();
  ASSERT_EQ(LogPath(), log);
  AddRecords(0, 14);
  ASSERT_TRUE(Flush());

  // Fill the disk to the last byte.
  const std::string filler = disk + "/filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
  }
  // Well over an hour of readings at debug speed, one a cycle: more than
  // the data log's last page could take.
  AddRecords(14, 1000);
  EXPECT_FALSE(Contains(Said(), "not kept safe")) << Said();
  EXPECT_FALSE(Flush());
  ASSERT_FALSE(boxes.empty());
  EXPECT_NE(boxes.back().find("No space left"), std::string::npos) << boxes.back();
  // The log's last page may have taken a few of them.
  const int wait = 1014 - static_cast<int>(LogRecords().size());
  EXPECT_GT(wait, 500);
  const std::string said = Stop();
  EXPECT_TRUE(said.ends_with(" " + std::to_string(wait) +
                             " line(s) wait in DtLgTavlo.txt.pending; the next start writes them to the data log."))
      << said;

  ::unlink(filler.c_str());
  DestroyTavloForms();
  Start();
  Lines records;
  for (const std::string& l : SplitCrLf(ReadFileBytes(log)))
    if (l.starts_with("26c14n05,")) records.push_back(l);
  EXPECT_EQ(records, Records(0, 1014));
  DestroyTavloForms();
  SetWorkDir(workDir.path());
}

// A full disk for longer than the journal's room lasts, with a filler that
// takes every block given back: a flush that still fits empties the journal
// without giving its room away, the room takes its readings until it is
// used up, and what goes after that is counted to the reading, while it goes
// and at the stop, which a start after space came back bears out.
TEST_F(RecordRoad, AFullDiskPastTheJournalsRoomCountsEveryLostReading) {
  const std::string disk = WorkFile("disk");
  ASSERT_EQ(::mkdir(disk.c_str(), 0755), 0);
  if (::mount("tavlo-test", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a small file system here";
  struct TUnmount {
    std::string at;
    ~TUnmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  SetWorkDir(disk);
  Start();
  AddRecords(0, 14);
  ASSERT_TRUE(Flush());
  const int64_t room = F().harvest.Journal()->Room();
  ASSERT_GE(room, KJournalReserveBytes - KJournalRoomStep);
  const std::string filler = disk + "/filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  auto fill = [&] {
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "x", 1) > 0) {
    }
  };
  fill();
  // The data log's last page still has room for a few lines: that flush
  // goes through and empties the journal, and the filler is at once after
  // whatever that gave back.
  AddRecords(14, 20);
  ASSERT_TRUE(Flush());
  fill();
  EXPECT_GE(F().harvest.Journal()->Room(), room - KJournalRoomStep);
  const int made = 14 + 20 + 30000;
  for (int at = 34; at < made; at += 30) {
    AddRecords(at, std::min(30, made - at));
    Flush();
    fill();
  }
  ::close(fd);
  const int64_t lostRunning = F().stats.recordsLost;
  EXPECT_GT(lostRunning, 0);
  const std::string said = Stop();
  ::unlink(filler.c_str());
  DestroyTavloForms();
  Start();
  const int logged = static_cast<int>(LogRecords().size());
  const int lost = made - logged;
  // Every reading the journal's room took is there, in order.
  EXPECT_EQ(LogRecords(), Records(0, logged));
  // The room took more than the pane could hold.
  EXPECT_GT(logged - 34, KHarvestPaneLinesMax);
  EXPECT_TRUE(Contains(said, "In all " + std::to_string(lost) + " reading(s) were lost since Tavlo started.")) << said;
  EXPECT_TRUE(Contains(said, std::to_string(lost - lostRunning) + " of them readings, are lost with this stop")) << said;
  DestroyTavloForms();
  SetWorkDir(workDir.path());
}

// Neither the data log nor the journal can take anything for longer than the
// pane holds: the pane stays within its bound, and what it lets go that
// nothing else held is said as lost, once while it goes and in full at the
// stop. What the journal took still reaches the log.
TEST_F(RecordRoad, APaneOverflowingWithNothingToWriteToSaysWhatIsLost) {
  StartAt("127.0.0.1:9", "1000");
  AddRecords(0, 14);
  ASSERT_TRUE(Flush());
  int journaled = 0;
  std::string said;
  const std::string losing =
      "Readings are being lost: neither DtLgTavlo.txt nor DtLgTavlo.txt.pending can take them, and the harvest pane "
      "keeps no more than 5000 lines. ";
  {
    TFileSizeLimit full(static_cast<rlim_t>(LogSize()));
    AddRecords(14, KHarvestPaneLinesMax + 100);
    journaled = static_cast<int>(JournalRecords().size());
    ASSERT_GT(journaled, 0);
    ASSERT_LT(journaled, 100);
    EXPECT_FALSE(Flush());
    EXPECT_EQ(F().meDataHarvest->Count(), KHarvestPaneLinesMax);
    // The lines let go are the oldest: first those the journal holds.
    EXPECT_EQ(F().meDataHarvest->Get(0), Records(14 + 100, 1)[0]);
    EXPECT_EQ(F().stats.recordsMade, 14 + KHarvestPaneLinesMax + journaled);
    const int lostFirst = 100 - journaled;
    EXPECT_TRUE(Contains(Said(), losing + std::to_string(lostFirst) + " reading(s) lost now, " +
                                     std::to_string(lostFirst) + " since Tavlo started."))
        << Said();
    EXPECT_EQ(F().stats.recordsLost, lostFirst);
    // Each loss is said with its number, as a repeat of the first: the log
    // counts it rather than writing it again.
    AddRecords(14 + KHarvestPaneLinesMax + 100, 30);
    EXPECT_FALSE(Flush());
    EXPECT_EQ(F().stats.recordsLost, lostFirst + 30);
    EXPECT_EQ(LogLinesWith("Readings are being lost").size(), 1u);
    F().errLog.EndKind(THarvest::KLostKey, Now());
    EXPECT_TRUE(Contains(Said(), "same again 1 time until 2026-12-14 13:05:00, the last: " + losing +
                                     "30 reading(s) lost now, " + std::to_string(lostFirst + 30) +
                                     " since Tavlo started."))
        << Said();
    said = Stop();
  }
  // The whole loss, to the reading: all that was made less what the log and
  // the journal hold.
  const int lost = KHarvestPaneLinesMax + 130 - journaled;
  EXPECT_TRUE(said.ends_with(" " + std::to_string(journaled) +
                             " line(s) wait in DtLgTavlo.txt.pending; the next start writes them to the data log. "
                             "5000 line(s), 5000 of them readings, are lost with this stop: DtLgTavlo.txt.pending "
                             "could not take them. In all " +
                             std::to_string(lost) + " reading(s) were lost since Tavlo started."))
      << said;
  Restart();
  EXPECT_EQ(LogRecords(), Records(0, 14 + journaled));
  EXPECT_EQ(14 + KHarvestPaneLinesMax + 130 - static_cast<int>(LogRecords().size()), lost);
}
