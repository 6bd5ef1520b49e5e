// The message road, the log pane meLog and the error log file: what went
// wrong and when, one line each, for a program that runs for weeks with
// nobody watching.
#include "app/tavlou1.h"
#include "platform/MessageBox.h"
#include "text/Visible.h"

namespace tavlo {

namespace {
const char* WordOf(TTavloF1::TSayKind kind) {
  switch (kind) {
    case TTavloF1::TSayKind::Notice: return "notice";
    case TTavloF1::TSayKind::Alert: return "alert";
    default: return "error";
  }
}
}  // namespace

void TTavloF1::Say(TSayKind kind, const std::string& sLogTextL, const std::string& sBoxTextL,
                   const std::string& sKindKeyL) {
  if (kind == TSayKind::Error || kind == TSayKind::FetchFailure) ++stats.errors;
  if (kind == TSayKind::FetchFailure) ++stats.fetchFailures;
  TNote note;
  note.text = sLogTextL;
  note.kind = sKindKeyL;
  note.word = WordOf(kind);
  note.fetchFailure = kind == TSayKind::FetchFailure;
  errLog.Note(note, Now());
  // Headless, the line on stderr is all there is to see: no box repeats it.
  if (!sBoxTextL.empty() && MessageBoxesShown()) ShowMessage(VisibleText(sBoxTextL));
}

void TTavloF1::SayOver(const std::string& sKindKeyL) {
  if (errLog.IsOpen(sKindKeyL)) errLog.EndKind(sKindKeyL, Now());
}

// Failing another way is another kind; the address is left out of it, so a
// host typed anew does not start the count again, and the line says it.
void TTavloF1::NoteFetchFailure(const std::string& sURL, const std::string& sWhyL) {
  Say(TSayKind::FetchFailure, "Could not fetch " + sURL + ": " + sWhyL, std::string(), "fetch: " + KindOfText(sWhyL));
}

// A file that cannot be written is said once in the pane; its lines wait for
// the next cycle, and nothing else stops. A trouble not heard of for an hour
// has its count written here, when nothing else is said.
void TTavloF1::ConsiderWriteToErrLogFile() {
  if (errLog.HasOpenKinds()) errLog.Settle(Now());
  const std::string why = errLog.WriteToFile();
  if (why.empty()) {
    boErrLogFailureSaid = false;
    return;
  }
  if (boErrLogFailureSaid) return;
  boErrLogFailureSaid = true;
  Say(TSayKind::Error, "The error log cannot be written, tried again every cycle: " + why, std::string(),
      "errlog-write");
}

}  // namespace tavlo
