// A bounded pane that is full: every line added pushes the oldest one out.
// That must cost the same for a pane of 10 lines as for one of 5000 (the
// readings pane's cap), or a run slows down as its panes fill. Measured for
// lines of a reading's length, on a hidden pane (the lists alone) and on one
// that is shown and repainted, and for lines of 100 KB (a page whose data
// line carries filler).
#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <ctime>
#include <map>
#include <tuple>
#include <string>

#include "platform/Memo.h"

namespace {

// Mean processor time per added line, by (line length, lines held, shown); the
// ratios are printed when the run ends. Processor time rather than wall time:
// the machine is shared, and a wait for the processor says nothing here.
struct TAddCosts {
  std::map<std::tuple<int64_t, int64_t, int64_t>, double> ns;
  ~TAddCosts() {
    for (int64_t shown : {0, 1})
      for (int64_t length : {64, 100000}) {
        const auto small = ns.find({length, 10, shown}), large = ns.find({length, 5000, shown});
        if (small == ns.end() || large == ns.end()) continue;
        std::printf("adding a %lld-byte line to a full %s pane: %.1f us at 10 lines, %.1f us at 5000 lines "
                    "(processor time): %.2fx\n",
                    static_cast<long long>(length), shown ? "shown" : "hidden", small->second / 1000,
                    large->second / 1000, large->second / small->second);
      }
  }
} gCosts;

double CpuNs() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

void BM_AddToFullPane(benchmark::State& state) {
  const int64_t length = state.range(0), held = state.range(1), shown = state.range(2);
  tavlo::TMemo pane(nullptr, "meReadings");
  pane.resize(210, 163);
  if (shown) pane.show();
  pane.SetMaxLines(static_cast<int>(held));
  std::string line(static_cast<size_t>(length), 'x');
  for (int64_t i = 0; i < held; ++i) pane.Add(line);
  QCoreApplication::processEvents();
  int64_t n = 0;
  const double start = CpuNs();
  for (auto _ : state) {
    // Each line differs, as readings do.
    line.replace(0, 8, std::to_string(10000000 + n++ % 89999999));
    pane.Add(line);
    QCoreApplication::processEvents();
  }
  const double elapsed = CpuNs() - start;
  if (state.iterations() > 0) gCosts.ns[{length, held, shown}] = elapsed / static_cast<double>(state.iterations());
  state.counters["lines"] = pane.Count();
}
BENCHMARK(BM_AddToFullPane)
    ->ArgNames({"bytes", "lines", "shown"})
    ->Args({64, 10, 0})
    ->Args({64, 5000, 0})
    ->Args({64, 10, 1})
    ->Args({64, 5000, 1})
    ->Args({100000, 10, 1})
    ->Args({100000, 5000, 1})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
