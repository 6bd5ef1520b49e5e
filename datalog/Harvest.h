#pragma once
// The road of a record line, from the cycle that makes it to the data log.
//
// THarvest owns what happens to a line between the two: the journal that
// keeps it safe from a crash, which of the harvest pane's lines the journal
// holds, the bound on the pane while the data log cannot be written, this
// run's header for a data log made anew, the working folder made again when
// it is removed, and the counts of record lines made, logged and lost. The
// pane stays the visible queue and the window's routines write the data log;
// they hand THarvest the lines and tell it what became of them, and ask it
// what is kept. THarvest never speaks: its calls return notes (trouble or
// news, each said once) for the caller to say on the message road. It holds
// no widget; every file it names lies in the working folder.
//
// What holds between calls: the journal holds, in order, the lines dropped
// from the pane (Dropped()), then the pane's lines except its newest
// Unkept() ones. Those wait in memory (and in the pane) until the journal can
// take them, and are tried again with every line that comes, so the journal
// never skips a line. A line the journal holds survives a kill or a stop; an
// unkept line is lost if the run ends before the data log takes it, and is
// then said as lost.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "datalog/journal.h"
#include "platform/FileSystem.h"

namespace tavlo {

// While the data log cannot be written the harvest pane keeps no more lines
// than this, nor more bytes than the next; the older ones wait in the journal.
inline constexpr int KHarvestPaneLinesMax = 5000;
inline constexpr size_t KHarvestPaneBytesMax = 1 << 20;

struct THarvestNote {
  enum class TKind {
    Trouble,  // a fault, said once
    Alarm,    // a fault someone at the screen should see now
    News,     // a fault mended, or what a start found
  };
  TKind kind;
  std::string text;
  // The kind it is said as, so that its repeats collapse into a count
  // however its numbers change; empty: made from the text.
  std::string key = std::string();
};
using THarvestNotes = std::vector<THarvestNote>;

// What a start made of the journal the last run left.
struct THarvestStart {
  TJournalRecovery recovery;
  // The last run's lines that are not in the data log yet: they go to the
  // front of the harvest pane, and the journal still holds them.
  std::vector<std::string> paneFront;
  THarvestNotes notes;
};

// How many of the pane's first lines go, to keep it within its bounds.
struct THarvestBound {
  int drop = 0;
  THarvestNotes notes;
};

// What a close that could not write the data log leaves behind.
struct THarvestClose {
  int waiting = 0;      // lines the journal holds that the data log lacks
  int lostLines = 0;    // lines nothing on disk holds: gone with this run
  int lostRecords = 0;  // of them, record lines
  THarvestNotes notes;
};

class THarvest {
public:
  // `logName`: the data log's name in the working folder.
  explicit THarvest(std::string logName = KDataLogFileName);

  // Bytes of record lines an hour at the run's pace: the least room worth
  // keeping for the journal, and what its room is said to last. Before Start.
  void SetPace(int64_t recordBytesPerHour) { hourBytes_ = std::max<int64_t>(recordBytesPerHour, 1); }
  // Where lines the data log lacks are held besides the journal, in the
  // words of the notes: a device with no window holds them in memory.
  void SetHolder(std::string holder) { holder_ = std::move(holder); }
  ~THarvest();
  THarvest(const THarvest&) = delete;
  THarvest& operator=(const THarvest&) = delete;

  // At the start of a run, in the working folder `workDir` (made again if it
  // is removed while the run goes on, its lock taken again): writes out what
  // the last run left in its journal and begins this run's. An empty
  // `workDir` mends neither: a device's harvest leaves the process's folder
  // and lock to the first device's.
  THarvestStart Start(const std::string& workDir);

  // The lines the pane is about to show, in one write to the journal after
  // any it still lacks. `records`: they are record lines, and counted.
  THarvestNotes Keep(const std::vector<std::string>& lines, bool records);
  // The user changed the pane's lines by hand: these are the ones kept.
  THarvestNotes Replace(const std::vector<std::string>& paneLines);

  // Before each flush (and each Keep): makes a removed working folder again
  // and takes its lock again, and makes a removed journal again.
  THarvestNotes Mend();

  // This run's header block, for a data log that has to be made anew.
  void SetRunHeader(std::vector<std::string> lines) { runHeader_ = std::move(lines); }
  // The data log is missing: the lines it is made anew with after its
  // preamble (this run's header once the log has had it, else none; the
  // header is then still on its way).
  std::vector<std::string> HeaderForNewLog() const;
  // The data log was made now with those lines.
  THarvestNotes LogMade();
  // The data log is missing and cannot be made: `why`. Lines wait.
  THarvestNotes LogNotMade(const std::string& why);

  // Lines the pane let go, which the journal holds.
  int Dropped() const { return dropped_; }
  // The dropped lines go first, from the journal, which holds them and the
  // pane's older lines in order and knows which of them a failed flush had
  // written already. Returns how many of the pane's first lines are in the
  // data log with them. Throws EInOutError.
  int WriteDroppedFromJournal(int paneCount);
  // The flush wrote the first `written` of the pane's `paneCount` lines to
  // the data log; `complete`: all of them, synced.
  THarvestNotes Written(int written, int paneCount, bool complete);
  // A flush failed with `why` (already said by whoever raised it).
  void FlushFailed(const std::string& why);
  // The same failure in a polling cycle, which goes on: said here, once in
  // a box and then as repeats of one kind.
  THarvestNotes FlushTrouble(const std::string& why);
  // The data log is open for a flush and is `size` bytes long: the lines to
  // write ahead of the pane's (this run's header again, when it is shorter
  // than this run left it, cut by hand).
  std::vector<std::string> HeaderForCutLog(int64_t size, THarvestNotes& notes);
  // The flush left the data log `size` bytes long.
  void LogLeftAt(int64_t size) { logLeftAt_ = size; }
  int64_t LogLeftAt() const { return logLeftAt_; }
  // The data log is not being written (a flush failed, or it cannot be made).
  bool LogInTrouble() const { return !logTrouble_.empty(); }
  const std::string& LogTrouble() const { return logTrouble_; }
  // The pane's lines after a flush that did not write them all.
  THarvestBound Bound(const std::vector<std::string>& paneLines);

  // What a close that cannot write the pane's `paneCount` lines leaves.
  THarvestClose AtClose(int paneCount) const;

  // The pane's newest lines that the journal does not hold.
  int Unkept() const { return static_cast<int>(tail_.size()) - tailWritten_; }
  // Lines the journal holds that the data log lacks.
  int Waiting(int paneCount) const;
  const THarvestJournal* Journal() const { return journal_.get(); }
  const std::string& LogName() const { return logName_; }
  std::string JournalName() const { return logName_ + KJournalSuffix; }

  int64_t RecordsMade() const { return made_; }
  int64_t RecordsLogged() const { return logged_; }
  int64_t RecordsLost() const { return lostRecords_; }

  // The key its record losses are said under.
  static constexpr const char* KLostKey = "datalog: records lost";
  static constexpr const char* KFlushKey = "datalog: write";

private:
  struct TLine {
    std::string text;
    bool record;
  };
  // Gives the journal the lines it lacks, in one write.
  void CatchUp(THarvestNotes& notes);
  // Where the lines that cannot go to the data log are, in words.
  std::string WhereLinesWait() const;
  void OpenJournal(THarvestNotes& notes);
  // What the journal's room is now, when that is news.
  void SayRoom(THarvestNotes& notes);
  // Whether anything the folder check looks at may have changed.
  bool FolderMayHaveChanged();
  void WatchFolder();

  std::string logName_;
  std::string holder_ = "the harvest pane";
  std::string workDir_;
  int64_t hourBytes_ = 600 * 26;
  // The room said last: 0 none, -1 nothing said yet (or whole).
  int64_t roomSaid_ = -1;
  TNameWatch watch_;
  bool watching_ = false;
  bool journalLost_ = false;  // removed, and not made again
  int64_t logLeftAt_ = -1;
  std::unique_ptr<THarvestJournal> journal_;
  // Lines the journal lacks, oldest first; the first tailWritten_ of them
  // have left the pane for the data log already, and go to the journal all
  // the same so that it stays the data log's own order.
  std::deque<TLine> tail_;
  int tailWritten_ = 0;
  // The journal no longer matches the pane (an edit it could not take): it
  // is written anew rather than added to.
  bool replaceDue_ = false;
  int dropped_ = 0;
  std::vector<std::string> runHeader_;
  bool runHeaderLogged_ = false;
  int64_t made_ = 0, logged_ = 0, lostRecords_ = 0;
  // Said once each, until mended.
  std::string logTrouble_;
  bool logNotMadeSaid_ = false;
  bool journalTroubleSaid_ = false;
  bool folderTroubleSaid_ = false;
  bool lockTroubleSaid_ = false;
  bool lossSaid_ = false;
  bool flushTroubleSaid_ = false;
  int64_t lostSinceSaid_ = 0;
};

}  // namespace tavlo
