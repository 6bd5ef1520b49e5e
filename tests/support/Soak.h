#pragma once
// A long run of the program's windows against the demo device: debug speed,
// the real polling timer with a short interval, the event loop running, and a
// clock that moves 6 s per cycle. Afterwards the data log must hold exactly
// one record per cycle that collected a reading.
#include <functional>
#include <string>

namespace tavlo::test {

struct TSoakResult {
  int cycles = 0;           // cycles run
  int collected = 0;        // record lines the harvest pane was given
  int records = 0;          // record lines in the data log
  long rssAtMarkKb = 0;     // resident memory once `mark` cycles had run
  long rssEndKb = 0;        // resident memory at the end, before the close
  std::string problem;      // empty when the data log is as it must be
};

// The process's resident memory now, in KB.
long ResidentKb();

// Runs `cycles` cycles (the program's windows must not exist yet; a
// QApplication must). `progress` hears of every `every`-th cycle.
TSoakResult RunSoak(int cycles, int mark, const std::function<void(int cycle, long rssKb)>& progress = {},
                    int every = 10000);

}  // namespace tavlo::test
