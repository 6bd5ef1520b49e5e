#pragma once
// What a run has done so far, as the published counters tell it. Plain
// numbers beside the main window's own fields, so that they can be read
// (and checked) without a window.
#include <array>
#include <cstdint>
#include <string>

#include "poll/FetchOutcome.h"

namespace tavlo {

struct TRunStats {
  int64_t fetches = 0;        // fetches tried
  int64_t fetchFailures = 0;  // of them, the ones that failed
  int64_t recordsMade = 0;    // record lines added to the harvest pane
  int64_t recordsLogged = 0;  // of those, the ones in the data log
  int64_t recordsLost = 0;    // record lines neither the data log nor the journal could take
  int64_t errors = 0;         // messages on the error road, failed fetches included
  // The address the last fetch asked, as it was built, its password and the
  // device's secret taken out (SafeToShow): it is shown and published.
  std::string watchedUrl;

  // The last fetch that was due gave a whole page. None yet: false.
  bool deviceUp = false;
  // Failed fetches by reason, and the pages that came whole but gave no
  // reading (TFetchFailure::Decode), indexed as KFetchFailures.
  std::array<int64_t, KFetchFailures.size()> failuresByReason{};
  TFetchDurations fetchDurations;

  int64_t RecordsPending() const { return recordsMade - recordsLogged; }
  void NoteFailure(TFetchFailure reason) { ++failuresByReason[static_cast<size_t>(reason)]; }
  // A page that came whole but gave no reading, counted once for its cycle
  // however many of the cycle's steps find it so.
  void NoteUndecodedPage(int64_t cycle) {
    if (cycle == undecodedCycle_) return;
    undecodedCycle_ = cycle;
    NoteFailure(TFetchFailure::Decode);
  }

private:
  int64_t undecodedCycle_ = -1;
};

}  // namespace tavlo
