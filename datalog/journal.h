#pragma once
// The harvest pane's lines that are not yet in the data log, kept on disk
// beside it ("DtLgTavlo.txt.pending") so that a kill, an out-of-memory kill
// or a power cut between two flushes loses none of them.
//
// The file's first line says how long the data log was when the lines below
// it began to gather (or that it did not exist yet); then come the pane's
// lines, each written and synced before the pane shows it, with CR LF. A
// flush that has synced the data log empties the file. A flush that fails
// part-way leaves it as it is: the data log past that length then holds the
// lines that did go, in order, and the pane the rest, which later lines
// follow in both. That is what lets the next start tell exactly which lines
// a killed flush had written, even when the data log happens to end with the
// same text (a run that logged no reading ends with the header block the next
// run begins with).
//
// The journal keeps disk room for its next lines ahead of need, inside the
// file: its lines are followed by NUL bytes, written and so taken from the
// disk, into which the next lines are written in place. A reading can then be
// journaled while the disk is full for as long as that room lasts, and the
// sync after each write has only the data itself to put on the disk, no
// change of size or layout. Emptying the journal turns its lines back into
// NUL bytes, so the room is never given back for another writer to take. A
// journal's lines end at its first NUL byte (a file without any, as older
// runs left it, is all lines).
//
// The journal is opened without following a link and only when what has its
// name is a plain file with no other name: anything else standing there is
// refused, never written, read back or emptied.
#include <cstdint>
#include <string>
#include <vector>

namespace tavlo {

inline constexpr const char* KDataLogFileName = "DtLgTavlo.txt";
inline constexpr const char* KJournalSuffix = ".pending";
// Room kept for the journal's next lines: more than a day of record lines at
// the default cadence (14,400 cycles, about 24 bytes a line). A disk without
// that much to give gives what it has, down to the journal's floor.
inline constexpr int64_t KJournalReserveBytes = 512 * 1024;
// The room is topped up once it has shrunk by this much, not at every line.
inline constexpr int64_t KJournalRoomStep = 4096;

// The text a pane line becomes in the data log: spaces and control
// characters stripped from both ends. An empty result is not written.
std::string DataLogText(const std::string& paneLine);

// Why a journal of that name is left alone, for the message that says so.
std::string JournalRefusedText(const std::string& path);

// The lines a new data log begins with; the first names the file as given.
std::vector<std::string> DataLogPreamble(const std::string& logName);

class THarvestJournal {
public:
  // Opens (or creates) logPath + ".pending". A journal that already holds
  // lines is carried on, not restarted. `roomFloor`: the least room worth
  // keeping when the whole of KJournalReserveBytes cannot be had (less is
  // not taken at all). Throws EInOutError, also when a link or a file with a
  // second name stands there.
  explicit THarvestJournal(std::string logPath, int64_t roomFloor = KJournalRoomStep);
  ~THarvestJournal();
  THarvestJournal(const THarvestJournal&) = delete;
  THarvestJournal& operator=(const THarvestJournal&) = delete;

  const std::string& Path() const { return path_; }

  // Appends the lines in one write and one sync of its data; the first line
  // after an empty journal comes with the data log's present length. On
  // failure none of them is kept. Throws EInOutError.
  void Add(const std::vector<std::string>& lines);
  void Add(const std::string& line) { Add(std::vector<std::string>{line}); }
  // After a flush whose lines the data log has synced: nothing is pending.
  // Throws EInOutError.
  void Empty();
  // The pane's lines were changed by hand: these are now the pending lines.
  // Throws EInOutError.
  void Replace(const std::vector<std::string>& lines);

  // The pending lines it holds (its first line not counted).
  int Held() const { return held_; }
  // Those lines, read back. Throws EInOutError.
  std::vector<std::string> Pending() const;
  // Its name is gone (removed, or its folder was): what it holds is in a
  // file nobody will find.
  bool Removed() const;
  // Makes the file again under its name, with every line the removed one
  // held. Throws EInOutError.
  void Remake();

  // Bytes of room kept for the next lines (0: none could be had).
  int64_t Room() const { return size_ > end_ ? size_ - end_ : 0; }

private:
  std::string StartLine() const;
  // Tops the room up to KJournalReserveBytes once it has shrunk by a step,
  // or to what the disk can give down to the floor; nothing is said when it
  // has less (Room() tells).
  void TopUp();
  std::string logPath_;
  std::string path_;
  int fd_ = -1;
  int64_t roomFloor_;
  int64_t end_ = 0;   // where its lines end and the next one goes
  int64_t size_ = 0;  // its size: lines, then NUL bytes
  int64_t staleTo_ = 0;  // bytes after the first that an emptying could not clear
  int held_ = 0;
};

// What a start made of the journal a run before it left behind.
struct TJournalRecovery {
  int pending = 0;    // lines the journal held
  int recovered = 0;  // of them, lines appended to the data log now
  bool createdLog = false;  // the data log was missing and was made, with its preamble
  // Lines that could not be written, with the reason; they are still in the
  // journal and belong at the front of the harvest pane.
  std::vector<std::string> unwritten;
  std::string error;
  // The journal is a link or another file's second name: left as it is.
  bool refused = false;
};

// Appends to the data log whatever of the journal's lines it lacks, syncs it
// and empties the journal. Lines a killed flush had written already are not
// written again; half a line it left at the end is cut off and the line
// written whole. A data log changed by something else since the lines began
// gets all of them: a line twice is better than a line lost. Never throws;
// on failure the journal is left as it is and the reason returned. A journal
// that is a link or another file's second name is refused: nothing of it is
// read, written or emptied.
TJournalRecovery RecoverJournal(const std::string& logPath);

}  // namespace tavlo
