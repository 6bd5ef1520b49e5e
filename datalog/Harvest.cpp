// The road of a record line: the journal behind the harvest pane, what it
// holds, and what a flush, a close and a start make of it.
#include "datalog/Harvest.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/Errors.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"

namespace tavlo {

namespace {

using TKind = THarvestNote::TKind;

// "/srv/data//" becomes "/srv/data"; the size check leaves a lone "/" as it is, and an empty name
// stays empty.
std::string WithoutSlash(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// The process's working folder is gone when its name is: a folder removed
// while it is in use keeps existing, with no name and no room for files.
bool WorkingFolderRemoved() {
  struct stat st;
  return ::stat(".", &st) != 0 || st.st_nlink == 0;
}

}  // namespace

THarvest::THarvest(std::string logName) : logName_(std::move(logName)) {}

THarvest::~THarvest() = default;

THarvestStart THarvest::Start(const std::string& workDir) {
  workDir_ = workDir;
  THarvestStart s;
  s.recovery = RecoverJournal(logName_);
  const TJournalRecovery& r = s.recovery;
  const std::string journal = JournalName();
  if (r.pending > 0 && r.error.empty()) {
    s.notes.push_back({TKind::News, r.recovered > 0 ? "Recovered " + std::to_string(r.recovered) + " line(s) from " +
                                                          journal + " into " + logName_ +
                                                          ": the last run ended before it wrote them."
                                                    : "The " + std::to_string(r.pending) + " line(s) left in " +
                                                          journal + " were in " + logName_ + " already."});
  } else if (!r.error.empty() && !r.refused) {
    // They wait in the pane, and still in the journal, for the next flush.
    s.paneFront = r.unwritten;
    s.notes.push_back({TKind::Trouble, std::to_string(r.unwritten.size()) + " line(s) from " + journal +
                                           " are not in " + logName_ + " yet and wait in " + holder_ + ": " +
                                           r.error});
    if (r.recovered > 0)
      s.notes.push_back(
          {TKind::News, "Recovered " + std::to_string(r.recovered) + " line(s) from " + journal + "."});
  }
  // A refused journal is said here, once, as the journal this run cannot keep.
  OpenJournal(s.notes);
  return s;
}

void THarvest::OpenJournal(THarvestNotes& notes) {
  try {
    // An hour of readings is the least room worth keeping, and at a fast
    // pace the whole room is less than that.
    journal_ = std::make_unique<THarvestJournal>(logName_, std::min<int64_t>(hourBytes_, KJournalReserveBytes));
  } catch (const std::exception& e) {
    if (!journalTroubleSaid_)
      notes.push_back(
          {TKind::Trouble, "Readings are not kept safe from a crash until " + JournalName() + " can be used: " + e.what()});
    journalTroubleSaid_ = true;
    return;
  }
  journalLost_ = false;
  CatchUp(notes);
  SayRoom(notes);
}

namespace {
std::string HowLong(int64_t bytes, int64_t hourBytes) {
  const int64_t minutes = bytes * 60 / std::max<int64_t>(hourBytes, 1);
  if (minutes >= 120) return "about " + std::to_string(minutes / 60) + " hours";
  if (minutes < 2) return "about a minute";
  return "about " + std::to_string(minutes) + " minutes";
}
}  // namespace

void THarvest::SayRoom(THarvestNotes& notes) {
  if (!journal_ || journalLost_) return;
  const int64_t room = journal_->Room();
  const std::string key = "datalog: journal room";
  if (room > KJournalReserveBytes - KJournalRoomStep) {
    if (roomSaid_ >= 0)
      notes.push_back({TKind::News, JournalName() + " has its whole room again (" +
                                        std::to_string(KJournalReserveBytes / 1024) + " KiB, " +
                                        HowLong(KJournalReserveBytes, hourBytes_) + " of readings at this pace).",
                       key});
    roomSaid_ = -1;
    return;
  }
  // Said when it first falls short, each time it halves after that, and
  // when it is gone: how long the readings it can take would last.
  if (roomSaid_ >= 0 && !(room == 0 && roomSaid_ > 0) && room * 2 > roomSaid_) return;
  roomSaid_ = room;
  if (room == 0) {
    notes.push_back({TKind::Trouble, "The disk has no room to keep for " + JournalName() +
                                         ": should it fill up, readings are kept only in " + holder_ + ".",
                     key});
  } else {
    notes.push_back({TKind::Trouble, "The disk keeps only " + std::to_string((room + 1023) / 1024) + " KiB for " +
                                         JournalName() + " (" + std::to_string(KJournalReserveBytes / 1024) +
                                         " KiB wanted): should it fill up, that takes " +
                                         HowLong(room, hourBytes_) + " of readings at this pace.",
                     key});
  }
}

bool THarvest::FolderMayHaveChanged() { return !watching_ || watch_.MayHaveChanged(); }

void THarvest::WatchFolder() {
  // Only the harvest that owns the working folder watches: each watch is an
  // inotify instance, of which a user has few (128 by default), and a
  // hundred devices' harvests would use them up.
  if (workDir_.empty()) return;
  std::vector<std::string> paths{workDir_};
  if (TInstanceLock* lock = TInstanceLock::Running()) paths.push_back(lock->Path());
  // Without a journal to watch every Mend looks: it tries to open one.
  watching_ = journal_ && !journalLost_;
  if (watching_) paths.push_back(journal_->Path());
  if (!watch_.Watch(paths)) watching_ = false;
}

THarvestNotes THarvest::Mend() {
  THarvestNotes notes;
  // Nothing the checks below look at has lost its name: no look at the disk.
  if (!FolderMayHaveChanged()) return notes;
  WatchFolder();
  if (!workDir_.empty() && WorkingFolderRemoved()) {
    const std::string folder = WithoutSlash(workDir_);
    try {
      MakeFolders(folder);
      SetWorkDir(folder);
    } catch (const std::exception& e) {
      if (!folderTroubleSaid_)
        notes.push_back({TKind::Alarm, "The working folder " + folder +
                                           " was removed while Tavlo ran and cannot be made again: " + e.what() +
                                           ". " + WhereLinesWait() + " Every cycle tries again."});
      folderTroubleSaid_ = true;
      return notes;
    }
    folderTroubleSaid_ = false;
    notes.push_back({TKind::Trouble, "The working folder " + folder +
                                         " was removed while Tavlo ran; it is made again, and the data log "
                                         "begins again in it with its preamble and this run's header."});
  }
  // The folder and its lock are the process's: mended by the harvest of the
  // working folder itself (one started with it), never by a device's, which
  // runs on a thread of its own.
  if (TInstanceLock* lock = TInstanceLock::Running(); !workDir_.empty() && lock && !lock->StillInPlace()) {
    const std::string why = lock->TakeAgain();
    if (why.empty()) {
      lockTroubleSaid_ = false;
      notes.push_back({TKind::News, std::string("The lock file ") + KLockFileName +
                                        " was gone from the working folder; it is made and taken again."});
    } else if (!lockTroubleSaid_) {
      lockTroubleSaid_ = true;
      notes.push_back({TKind::Trouble, std::string("The lock file ") + KLockFileName +
                                           " is gone from the working folder and cannot be taken again: " + why});
    }
  }
  if (journal_ && journal_->Removed()) {
    try {
      journal_->Remake();
      journalLost_ = false;
      notes.push_back({TKind::News, JournalName() + " was removed while Tavlo ran; it is made again with the " +
                                        std::to_string(journal_->Held()) + " line(s) it held."});
      SayRoom(notes);
    } catch (const std::exception& e) {
      journalLost_ = true;
      if (!journalTroubleSaid_)
        notes.push_back({TKind::Trouble, JournalName() +
                                             " was removed while Tavlo ran and cannot be made again; readings are "
                                             "not kept safe from a crash until it can: " +
                                             e.what()});
      journalTroubleSaid_ = true;
    }
  } else if (!journal_) {
    OpenJournal(notes);
  }
  // What was made again is watched in its turn.
  if (!notes.empty()) WatchFolder();
  return notes;
}

// New lines pass through tail_ even when the journal is in order, so that older lines it still
// lacks are written before them. Records are counted as made here, whether or not the journal then
// takes them.
THarvestNotes THarvest::Keep(const std::vector<std::string>& lines, bool records) {
  THarvestNotes notes = Mend();
  if (records) made_ += static_cast<int64_t>(lines.size());
  for (const std::string& line : lines) tail_.push_back({line, records});
  CatchUp(notes);
  return notes;
}

void THarvest::CatchUp(THarvestNotes& notes) {
  if ((tail_.empty() && !replaceDue_) || !journal_ || journalLost_) return;
  try {
    std::vector<std::string> lines;
    if (replaceDue_) {
      const std::vector<std::string> held = journal_->Pending();
      lines.assign(held.begin(), held.begin() + std::min<std::ptrdiff_t>(dropped_, std::ssize(held)));
    }
    for (const TLine& line : tail_) lines.push_back(line.text);
    if (replaceDue_)
      journal_->Replace(lines);
    else
      journal_->Add(lines);
  } catch (const std::exception& e) {
    if (!journalTroubleSaid_)
      notes.push_back({TKind::Trouble, "Readings are not kept safe from a crash until " + JournalName() +
                                           " takes lines again: " + e.what()});
    journalTroubleSaid_ = true;
    return;
  }
  tail_.clear();
  tailWritten_ = 0;
  replaceDue_ = false;
  if (journalTroubleSaid_)
    notes.push_back({TKind::News, JournalName() + " takes lines again: it holds every line the data log lacks."});
  journalTroubleSaid_ = false;
  if (roomSaid_ != 0 && journal_->Room() <= KJournalReserveBytes - KJournalRoomStep) SayRoom(notes);
}

// All the pane's lines become unkept until the journal has been rewritten. They enter as
// non-records, so losing one later does not raise the count of lost records; made_ stays as it
// was.
THarvestNotes THarvest::Replace(const std::vector<std::string>& paneLines) {
  THarvestNotes notes = Mend();
  tail_.clear();
  tailWritten_ = 0;
  for (const std::string& line : paneLines) tail_.push_back({line, false});
  // The lines the pane let go are not the user's to change: they stay first.
  replaceDue_ = true;
  CatchUp(notes);
  return notes;
}

std::string THarvest::WhereLinesWait() const {
  if (journal_ && !journalLost_ && Unkept() == 0)
    return "Until then its lines wait in " + JournalName() + " and in " + holder_ + ".";
  return "Until then its lines wait in " + holder_ + ", and " + JournalName() + " lacks the newest of them.";
}

std::vector<std::string> THarvest::HeaderForNewLog() const {
  std::vector<std::string> out;
  // A log removed while the run goes on is begun again as a run begins it:
  // records under no header would belong to no run.
  if (runHeaderLogged_)
    for (const std::string& line : runHeader_)
      if (std::string text = DataLogText(line); !text.empty()) out.push_back(std::move(text));
  return out;
}

THarvestNotes THarvest::LogMade() {
  logLeftAt_ = -1;
  if (!runHeaderLogged_) return {};
  return {{TKind::News, "The data log " + logName_ + " was missing; it is made again with its preamble and this "
                                                     "run's header."}};
}

THarvestNotes THarvest::LogNotMade(const std::string& why) {
  // The stored reason is renewed on every failure, even when no note is returned, so LogTrouble()
  // gives the latest one.
  logTrouble_ = "The data log " + logName_ + " is missing and cannot be made: " + why;
  if (logNotMadeSaid_) return {};
  logNotMadeSaid_ = true;
  return {{TKind::Alarm, logTrouble_ + ". " + WhereLinesWait() + " Every write to the data log tries again."}};
}

void THarvest::FlushFailed(const std::string& why) { logTrouble_ = why; }

THarvestNotes THarvest::FlushTrouble(const std::string& why) {
  const bool first = !flushTroubleSaid_;
  flushTroubleSaid_ = true;
  return {{first ? TKind::Alarm : TKind::Trouble,
           "Error: " + why + ". " + WhereLinesWait() + " Every flush tries again.", KFlushKey}};
}

std::vector<std::string> THarvest::HeaderForCutLog(int64_t size, THarvestNotes& notes) {
  if (logLeftAt_ < 0 || size >= logLeftAt_ || !runHeaderLogged_) return {};
  notes.push_back({TKind::Trouble, "The data log " + logName_ + " is shorter than Tavlo left it (" +
                                       std::to_string(size) + " bytes, not " + std::to_string(logLeftAt_) +
                                       "): it was cut; this run's header goes in again, so that the readings "
                                       "after it are read with their channels."});
  logLeftAt_ = -1;
  return HeaderForNewLog();
}

int THarvest::WriteDroppedFromJournal(int paneCount) {
  const TJournalRecovery r = RecoverJournal(logName_);
  if (!r.error.empty()) throw EInOutError(r.error);
  // Recovery put everything the journal held into the log, which covers the pane's lines up to its
  // unkept ones. With 5000 in the pane and 20 unkept, the first 4980 are in the log. A failed
  // recovery throws above, before dropped_ is cleared.
  const int inLog = paneCount - Unkept();
  dropped_ = 0;
  if (journal_) journal_->Empty();
  return inLog;
}

THarvestNotes THarvest::Written(int written, int paneCount, bool complete) {
  const int keptInPane = paneCount - Unkept();
  if (written > keptInPane) tailWritten_ += written - keptInPane;
  if (!complete) return {};
  THarvestNotes notes;
  logged_ = made_ - lostRecords_;
  runHeaderLogged_ = true;
  tail_.clear();
  tailWritten_ = 0;
  replaceDue_ = false;
  dropped_ = 0;
  if (journal_) {
    try {
      // Only now, with the lines synced in the log, may their other copy go.
      journal_->Empty();
      SayRoom(notes);
      if (journalTroubleSaid_)
        notes.push_back({TKind::News, JournalName() + " takes lines again: it holds every line the data log lacks."});
      journalTroubleSaid_ = false;
    } catch (const std::exception& e) {
      // The lines stay in the journal after the log's copy of them; the next
      // start finds them there and writes nothing twice.
      notes.push_back({TKind::Trouble, "Could not empty " + journal_->Path() + ": " + e.what()});
    }
  }
  if (!logTrouble_.empty())
    notes.push_back({TKind::News, "The data log " + logName_ + " is written again; every line that waited is in it."});
  logTrouble_.clear();
  flushTroubleSaid_ = false;
  logNotMadeSaid_ = false;
  if (lostSinceSaid_ > 0)
    notes.push_back({TKind::Trouble, std::to_string(lostSinceSaid_) + " record line(s) were lost while neither " +
                                         logName_ + " nor " + JournalName() + " could take them."});
  lostSinceSaid_ = 0;
  lossSaid_ = false;
  return notes;
}

THarvestBound THarvest::Bound(const std::vector<std::string>& paneLines) {
  THarvestBound b;
  const int count = static_cast<int>(paneLines.size());
  const int keptInPane = count - Unkept();
  size_t bytes = 0;
  for (const std::string& line : paneLines) bytes += line.size();
  auto over = [&] {
    // The newest line stays, even when it alone is longer than the bound.
    return b.drop < count - 1 && (count - b.drop > KHarvestPaneLinesMax || bytes > KHarvestPaneBytesMax);
  };
  // Lines the journal holds can go: the next flush writes them from there.
  while (b.drop < keptInPane && over()) bytes -= paneLines[static_cast<size_t>(b.drop++)].size();
  dropped_ += b.drop;
  // Beyond that, what nothing else holds goes too, said as lost.
  int lostRecords = 0;
  while (b.drop >= keptInPane && over()) {
    bytes -= paneLines[static_cast<size_t>(b.drop++)].size();
    const auto at = tail_.begin() + tailWritten_;
    if (at->record) ++lostRecords;
    tail_.erase(at);
  }
  lostRecords_ += lostRecords;
  lostSinceSaid_ += lostRecords;
  // Said with its numbers each time; its repeats collapse into one count
  // whose last line has the total.
  if (b.drop > keptInPane) {
    b.notes.push_back({lossSaid_ ? TKind::Trouble : TKind::Alarm,
                       "Readings are being lost: neither " + logName_ + " nor " + JournalName() +
                           " can take them, and " + holder_ + " keeps no more than " +
                           std::to_string(KHarvestPaneLinesMax) + " lines. " + std::to_string(lostRecords) +
                           " reading(s) lost now, " + std::to_string(lostRecords_) + " since Tavlo started.",
                       KLostKey});
    lossSaid_ = true;
  }
  return b;
}

int THarvest::Waiting(int paneCount) const {
  if (!journal_ || journalLost_ || journal_->Removed()) return 0;
  return dropped_ + paneCount - Unkept();
}

THarvestClose THarvest::AtClose(int paneCount) const {
  THarvestClose c;
  c.waiting = Waiting(paneCount);
  for (auto it = tail_.begin() + tailWritten_; it != tail_.end(); ++it)
    if (it->record) ++c.lostRecords;
  const std::string journal = JournalName();
  if (journal_ && !journal_->Removed()) {
    c.lostLines = Unkept();
  } else {
    // A journal that lost its name holds its lines in a file nobody will find.
    c.lostLines = dropped_ + paneCount;
  }
  if (c.waiting > 0)
    c.notes.push_back({TKind::Trouble, std::to_string(c.waiting) + " line(s) wait in " + journal +
                                           "; the next start writes them to the data log."});
  if (c.lostLines > 0)
    c.notes.push_back({TKind::Trouble, std::to_string(c.lostLines) + " line(s), " + std::to_string(c.lostRecords) +
                                           " of them readings, are lost with this stop: " +
                                           (journal_ ? journal + " could not take them."
                                                     : journal + " could not be used.")});
  // The whole loss of the run, what went while it ran and what goes now.
  if (lostRecords_ + c.lostRecords > 0)
    c.notes.push_back({TKind::Trouble, "In all " + std::to_string(lostRecords_ + c.lostRecords) +
                                           " reading(s) were lost since Tavlo started."});
  return c;
}

}  // namespace tavlo
