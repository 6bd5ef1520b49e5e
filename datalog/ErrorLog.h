#pragma once
// What went wrong and when, for a program that runs for weeks with nobody
// watching: one time-stamped line per message, and a file that keeps them
// ("ErrLgTavlo.txt").
//
// Every message is of a kind: the routine that says it and what it is
// about ("fetch: status", one channel), named by the caller, or else made
// from the text itself with its numbers and quoted texts left out
// (KindOfText). A message whose kind is already open (said, and said again
// within the hour) is not written again but counted, and its latest text
// kept; the count follows as one line ("same again 240 times until
// 2026-12-16 06:00:12"), ending with that latest text when it differs from
// the first or when other lines came in between. So a device that fails
// the same way every cycle, a channel that never reads, or a folder that
// alternates two complaints costs a line per kind per hour: the summary is
// said again every KErrLogResaySeconds while the trouble goes on, so that
// whoever watches sees it is not over, and once more when its kind closes:
//   - a kind not heard of for KErrLogResaySeconds closes (Settle);
//   - the caller says a trouble is over (EndKind);
//   - the device has answered for KErrLogAnswersAgainSeconds (EndFetchFailure
//     at each good fetch, Settle meanwhile): a device failing now one way
//     and now another keeps one kind open per way, and single good fetches
//     between failures end none of them. Then "The device answers again"
//     is said once, with how many fetches failed and when;
//   - more than KErrLogKindsOpen kinds are open (the quietest closes);
//   - the program closes (EndRepeat).
// Texts are made visible (text/Visible.h) before anything else sees them:
// a device's bytes cannot forge a line of their own. The file is written in
// UTF-8: a line that is no valid UTF-8 is taken as Latin-1 (ShownText).
//
// The log keeps its newest KErrLogLinesKept lines for whoever shows them;
// the file gets every line, appended and synced, and an echo (stderr, for a
// service's journal) gets each line as it is added, without its time but
// with its kind's word ("tavlo: error: ..."). At KErrLogMaxBytes the file is
// renamed to "ErrLgTavlo.1.txt" (replacing an older one) and a new one is
// begun, so weeks of trouble cost two files of a megabyte at most. Nothing
// here throws: a file that cannot be written keeps its lines waiting (no
// more than KErrLogLinesKept) and says why.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"

namespace tavlo {

inline constexpr const char* KErrLogFileName = "ErrLgTavlo.txt";
inline constexpr const char* KErrLogOldFileName = "ErrLgTavlo.1.txt";
inline constexpr int KErrLogLinesKept = 1000;
inline constexpr size_t KErrLogMaxBytes = 1 << 20;
// A kind that goes on is summed up this often; one not heard of for as
// long is closed.
inline constexpr int64_t KErrLogResaySeconds = 3600;
inline constexpr size_t KErrLogKindsOpen = 16;
// How long a device must answer before its failures are over.
inline constexpr int64_t KErrLogAnswersAgainSeconds = 600;

// The kind of a text nobody named one for: the text with each run of
// digits as "#" and each quoted text as "\"\"", so that "after 133825 ms",
// "160/161 bytes" or the page's "14.3 h" do not make it another kind.
// Quoted is whatever stands in "...", “...”, ‘...’, «...» or in '...'
// apart from the words around it.
std::string KindOfText(std::string_view text);

struct TNote {
  std::string text;              // what is said, without its time
  std::string kind;              // empty: the word and KindOfText(text)
  const char* word = "error";    // said before the text in the echo; a literal, kept as it is
  bool fetchFailure = false;     // ended by EndFetchFailure
};

class TErrorLog {
public:
  explicit TErrorLog(std::string fileName = KErrLogFileName, std::string oldFileName = KErrLogOldFileName);

  // Told of each line as it is added (the log pane shows it).
  std::function<void(const std::string& line)> OnLine;
  // Each line also goes to `echo` (nullptr: nowhere) as
  // "tavlo: <word>: <text>\n" in one write; an "Error: " at the start of an
  // error's text, or an "Alert: " at the start of an alert's, is left out
  // there, the word says it already.
  void EchoTo(std::FILE* echo) { echo_ = echo; }

  // Adds "<time> <text>", or counts a repeat of the note's kind.
  void Note(const TNote& note, const TDateTime& now);
  // An error of the text's own kind.
  void Note(const std::string& what, const TDateTime& now, bool fetchFailure = false);
  // Whether a kind is open: said, and not yet summed up and closed.
  bool IsOpen(const std::string& kind) const;
  bool HasOpenKinds() const { return !open_.empty() || failures_ > 0; }
  // The trouble of that kind is over: its count is written, if any, and a
  // later message of the kind is written anew.
  void EndKind(const std::string& kind, const TDateTime& now);
  // The same for every open kind (the program is closing).
  void EndRepeat(const TDateTime& now);
  // A fetch worked: the failures that had been repeating are over once the
  // device has answered for KErrLogAnswersAgainSeconds.
  void EndFetchFailure(const TDateTime& now);
  // Whether the last fetch failed (none has worked since), so that
  // EndFetchFailure has something to start: a good fetch after good
  // fetches needs no clock; Settle ends the failures in time.
  bool FetchFailureIsLast() const;
  // More kinds may stay open at once (each device of several has its own).
  void SetKindsOpenMax(size_t n) { kindsOpenMax_ = n < KErrLogKindsOpen ? KErrLogKindsOpen : n; }
  // Closes the kinds not heard of for KErrLogResaySeconds.
  void Settle(const TDateTime& now);

  // The newest lines, oldest first.
  const std::deque<std::string>& Lines() const { return lines_; }
  size_t Waiting() const { return pending_.size(); }

  // Appends the waiting lines to the file. Returns an empty text, or why the
  // file could not be written (the lines not written wait for the next try).
  std::string WriteToFile();

private:
  struct TOpenKind {
    std::string kind, first, last;
    const char* word;
    bool fetchFailure;
    int64_t repeats = 0;    // since its last line
    int64_t lineMs = 0;     // when its last line was written
    int64_t lastMs = 0;     // when it was last said
    TDateTime lastAt;
  };
  void Add(const std::string& kind, const char* word, const std::string& text, const TDateTime& now);
  void Summarise(TOpenKind& k, const TDateTime& now, int64_t nowMs);
  void Settle(const TDateTime& now, int64_t nowMs);
  void SettleFetchFailures(const TDateTime& now, int64_t nowMs);
  void Close(size_t index, const TDateTime& now);

  std::string fileName_, oldFileName_;
  std::FILE* echo_ = nullptr;
  size_t kindsOpenMax_ = KErrLogKindsOpen;
  std::vector<TOpenKind> open_;   // in the order they opened
  std::string lastLineKind_;      // whose line was added last
  std::deque<std::string> lines_;
  std::deque<std::string> pending_;  // lines not yet in the file, in UTF-8
  // The fetch failures since the device last answered for a while.
  int64_t failures_ = 0;
  TDateTime firstFailureAt_, lastFailureAt_;
  int64_t goodSinceMs_ = -1;  // the first good fetch after them; -1: none yet
};

}  // namespace tavlo
