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
#include <cstdint>
#include <string>
#include <vector>

namespace tavlo {

inline constexpr const char* KDataLogFileName = "DtLgTavlo.txt";
inline constexpr const char* KJournalSuffix = ".pending";

// The text a pane line becomes in the data log: spaces and control
// characters stripped from both ends. An empty result is not written.
std::string DataLogText(const std::string& paneLine);

// The lines a new data log begins with; the first names the file as given.
std::vector<std::string> DataLogPreamble(const std::string& logName);

class THarvestJournal {
public:
  // Opens (or creates) logPath + ".pending". A journal that already holds
  // lines is carried on, not restarted. Throws EInOutError.
  explicit THarvestJournal(std::string logPath);
  ~THarvestJournal();
  THarvestJournal(const THarvestJournal&) = delete;
  THarvestJournal& operator=(const THarvestJournal&) = delete;

  const std::string& Path() const { return path_; }

  // Appends the line and syncs it; the first line after an empty journal
  // comes with the data log's present length. Throws EInOutError.
  void Add(const std::string& line);
  // After a flush whose lines the data log has synced: nothing is pending.
  // Throws EInOutError.
  void Empty();
  // The pane's lines were changed by hand: these are now the pending lines.
  // Throws EInOutError.
  void Replace(const std::vector<std::string>& lines);

private:
  std::string StartLine() const;
  std::string logPath_;
  std::string path_;
  int fd_ = -1;
  bool empty_ = true;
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
};

// Appends to the data log whatever of the journal's lines it lacks, syncs it
// and empties the journal. Lines a killed flush had written already are not
// written again; half a line it left at the end is cut off and the line
// written whole. A data log changed by something else since the lines began
// gets all of them: a line twice is better than a line lost. Never throws;
// on failure the journal is left as it is and the reason returned.
TJournalRecovery RecoverJournal(const std::string& logPath);

}  // namespace tavlo
