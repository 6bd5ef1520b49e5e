// Two weeks of the program in a few minutes: 200,000 cycles at debug speed
// through the real polling timer against the demo device, the clock moving
// 6 s per cycle (many midnights and six-hour marks). Reports resident memory
// after 10,000 cycles and at the end, and checks that the data log holds
// exactly one record per collected cycle.
//
//   tavlo_soak [CYCLES]
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "support/Soak.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 200000;
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  const int mark = std::min(10000, cycles);
  std::printf("soak: %d cycles, resident memory %ld KB at the start\n", cycles, tavlo::test::ResidentKb());
  const tavlo::test::TSoakResult r = tavlo::test::RunSoak(cycles, mark, [](int cycle, long rss) {
    std::printf("soak: cycle %d, resident %ld KB\n", cycle, rss);
    std::fflush(stdout);
  });
  std::printf("soak: %d cycles, %d readings collected, %d records in the data log\n", r.cycles, r.collected,
              r.records);
  std::printf("soak: resident %ld KB after %d cycles, %ld KB at the end: %+ld KB\n", r.rssAtMarkKb, mark,
              r.rssEndKb, r.rssEndKb - r.rssAtMarkKb);
  if (!r.problem.empty()) std::printf("soak: FAILED: %s\n", r.problem.c_str());
  const bool withinTarget = r.rssEndKb - r.rssAtMarkKb <= 2048;
  std::printf("soak: %s\n", withinTarget ? "memory within 2 MB of the 10,000-cycle figure" : "memory grew by more than 2 MB");
  return r.problem.empty() && withinTarget ? 0 : 1;
}
