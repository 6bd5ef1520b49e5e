// The message road, the log pane meLog and the error log file: what went
// wrong and when, one line each, for a program that runs for weeks with
// nobody watching.
#include "app/tavlou1.h"
#include "platform/MessageBox.h"

namespace tavlo {

void TTavloF1::Say(TSayKind kind, const std::string& sLogTextL, const std::string& sBoxTextL) {
  if (kind != TSayKind::Notice) ++stats.errors;
  if (kind == TSayKind::FetchFailure) ++stats.fetchFailures;
  errLog.Note(sLogTextL, Now(), kind == TSayKind::FetchFailure);
  if (!sBoxTextL.empty()) ShowMessage(sBoxTextL);
}

void TTavloF1::NoteFetchFailure(const std::string& sURL, const std::string& sWhyL) {
  Say(TSayKind::FetchFailure, "Could not fetch " + sURL + ": " + sWhyL);
}

// A file that cannot be written is said once in the pane; its lines wait for
// the next cycle, and nothing else stops.
void TTavloF1::ConsiderWriteToErrLogFile() {
  const std::string why = errLog.WriteToFile();
  if (why.empty()) {
    boErrLogFailureSaid = false;
    return;
  }
  if (boErrLogFailureSaid) return;
  boErrLogFailureSaid = true;
  Say(TSayKind::Error, "The error log cannot be written, tried again every cycle: " + why);
}

}  // namespace tavlo
