#pragma once
// What a run has done so far, as the published counters tell it. Plain
// numbers beside the main window's own fields, so that they can be read
// (and checked) without a window.
#include <cstdint>
#include <string>

namespace tavlo {

struct TRunStats {
  int64_t fetches = 0;        // fetches tried
  int64_t fetchFailures = 0;  // of them, the ones that failed
  int64_t recordsMade = 0;    // record lines added to the harvest pane
  int64_t recordsLogged = 0;  // of those, the ones in the data log
  int64_t errors = 0;         // messages on the error road, failed fetches included
  // The address the last fetch asked, as it was built.
  std::string watchedUrl;

  int64_t RecordsPending() const { return recordsMade - recordsLogged; }
};

}  // namespace tavlo
