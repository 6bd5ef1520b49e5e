#pragma once
// What went wrong and when, for a program that runs for weeks with nobody
// watching: one time-stamped line per message, and a file that keeps them
// ("ErrLgTavlo.txt").
//
// A message that comes again right after itself (a device that is down for a
// week fails the same way every cycle) is written once; the count of its
// repeats follows when something else is said ("same again 240 times until
// 2026-12-16 06:00:12"). The log keeps its newest KErrLogLinesKept lines for
// whoever shows them; the file gets every line, appended and synced. At
// KErrLogMaxBytes the file is renamed to "ErrLgTavlo.1.txt" (replacing an
// older one) and a new one is begun, so weeks of trouble cost two files of a
// megabyte at most. Nothing here throws: a file that cannot be written keeps
// its lines waiting (no more than KErrLogLinesKept) and says why.
#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "platform/Clock.h"

namespace tavlo {

inline constexpr const char* KErrLogFileName = "ErrLgTavlo.txt";
inline constexpr const char* KErrLogOldFileName = "ErrLgTavlo.1.txt";
inline constexpr int KErrLogLinesKept = 1000;
inline constexpr size_t KErrLogMaxBytes = 1 << 20;

class TErrorLog {
public:
  explicit TErrorLog(std::string fileName = KErrLogFileName, std::string oldFileName = KErrLogOldFileName);

  // Told of each line as it is added (the log pane shows it).
  std::function<void(const std::string& line)> OnLine;

  // Adds "<time> <what>", or counts a repeat of the last note.
  // `fetchFailure` marks a note that a good fetch ends (EndFetchFailure).
  void Note(const std::string& what, const TDateTime& now, bool fetchFailure = false);
  // Writes the count of repeats of the last note, if any, and forgets it.
  void EndRepeat(const TDateTime& now);
  // A fetch worked: a failure that had been repeating is over.
  void EndFetchFailure(const TDateTime& now);
  // Whether the last note is a fetch failure, so that EndFetchFailure has
  // something to end: a good fetch after good fetches needs no clock.
  bool FetchFailureIsLast() const { return lastIsFetchFailure_; }

  // The newest lines, oldest first.
  const std::deque<std::string>& Lines() const { return lines_; }
  size_t Waiting() const { return pending_.size(); }

  // Appends the waiting lines to the file. Returns an empty text, or why the
  // file could not be written (the lines not written wait for the next try).
  std::string WriteToFile();

private:
  void Add(const std::string& line);
  std::string fileName_, oldFileName_;
  std::string last_;              // the last note, without its time
  bool lastIsFetchFailure_ = false;
  int64_t repeats_ = 0;           // times it came again since its line
  TDateTime lastRepeat_;
  std::deque<std::string> lines_;
  std::deque<std::string> pending_;  // lines not yet in the file
};

}  // namespace tavlo
