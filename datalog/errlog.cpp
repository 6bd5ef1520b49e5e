// The log pane meLog and the error log file: what went wrong and when, one
// line each, for a program that runs for weeks with nobody watching.
#include <sys/stat.h>

#include "app/tavlou1.h"

namespace tavlo {

namespace {
std::string Stamp(const TDateTime& t) { return t.toString("yyyy-MM-dd HH:mm:ss").toStdString(); }

// Anything of that name counts, a folder too: appending to it then fails
// with the system's reason, which is what gets said.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

// A device that is down for a week fails the same way every cycle: its line is
// written once, and the count of repeats when something else happens.
void TTavloF1::NoteInLog(const std::string& sWhatL) {
  const TDateTime now = Now();
  if (!sLastLogNote.empty() && sWhatL == sLastLogNote) {
    ++liLogNoteRepeats;
    dtLastLogNoteRepeat = now;
    return;
  }
  EndRepeatInLog();
  sLastLogNote = sWhatL;
  boLastLogNoteIsFetch = false;
  const std::string line = Stamp(now) + " " + sWhatL;
  meLog->Add(line);
  sErrLogPending.push_back(line);
  // Bounded like the pane, should the file stay unwritable for weeks.
  if (sErrLogPending.size() > static_cast<size_t>(KLogPaneLines)) sErrLogPending.erase(sErrLogPending.begin());
}

void TTavloF1::NoteFetchFailure(const std::string& sURL, const std::string& sWhyL) {
  NoteInLog("Could not fetch " + sURL + ": " + sWhyL);
  boLastLogNoteIsFetch = true;
}

void TTavloF1::EndRepeatInLog() {
  const int32_t repeats = liLogNoteRepeats;
  sLastLogNote.clear();
  boLastLogNoteIsFetch = false;
  liLogNoteRepeats = 0;
  if (repeats > 0)
    NoteInLog("same again " + std::to_string(repeats) + (repeats == 1 ? " time" : " times") + " until " +
              Stamp(dtLastLogNoteRepeat));
  // The summary is not a note that repeats.
  sLastLogNote.clear();
}

// The same durable writes as the data log: each line goes straight to the
// system and the close syncs. A file that cannot be written is said once in
// the pane; its lines wait for the next cycle, and nothing else stops.
void TTavloF1::ConsiderWriteToErrLogFile() {
  if (sErrLogPending.empty()) return;
  size_t written = 0;
  try {
    if (!Exists(KErrLogFileName)) {
      TTextFile::CreateNew(KErrLogFileName, sErrLogPending);
      written = sErrLogPending.size();
    } else {
      TTextFile file;
      file.OpenForAppend(KErrLogFileName);
      for (const std::string& line : sErrLogPending) {
        file.WriteLine(line);
        ++written;
      }
      file.Close();
    }
    sErrLogPending.clear();
    boErrLogFailureSaid = false;
  } catch (const std::exception& e) {
    sErrLogPending.erase(sErrLogPending.begin(), sErrLogPending.begin() + static_cast<std::ptrdiff_t>(written));
    if (!boErrLogFailureSaid) {
      boErrLogFailureSaid = true;
      NoteInLog(std::string("The error log cannot be written, tried again every cycle: ") + e.what());
    }
  }
}

}  // namespace tavlo
