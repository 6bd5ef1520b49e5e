// The strip chart's per-cycle work against a plain copy of its 700 x 200
// pixels, measured in the same run so the ratio holds on any machine. Each
// graph benchmark reports "plain_copies": its time per iteration divided by
// the time of one plain copy.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/TestSeams.h"
#include "app/tavlo_graph_u1.h"
#include "app/tavlo_readings_u1.h"
#include "app/tavlou1.h"
#include "platform/Clock.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "support/Activate.h"
#include "support/TempDir.h"

using namespace tavlo;

namespace {

// Thread CPU time: the machine is shared, and waiting for a core is not the
// graph's cost.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec));
  }
};

// The program's windows in temporary folders, activated once, with the
// message box recorded instead of shown.
struct TGraphApp {
  TGraphApp() {
    SetExeDirForTests(exeDir.path());
    SetWorkDir(workDir.path());
    SetClockForTests([] { return QDateTime(QDate(2026, 12, 14), QTime(13, 10)); });
    SetMessageBoxHookForTests([](const std::string&) {});
    CreateTavloForms();
    test::Activate(Tavlof1);
    Tavlof1->Timer1->SetEnabled(false);
  }
  // No destructor work: this object outlives the QApplication of main(),
  // after which widgets must not be deleted; only the folders go.
  test::TempDir exeDir, workDir;
};

TGraphApp& App() {
  static TGraphApp app;
  return app;
}

// One plain copy of the picture's bytes into another buffer: the yardstick.
void PlainCopy(const QImage& from, std::vector<uchar>& to) {
  std::memcpy(to.data(), from.constBits(), to.size());
  benchmark::DoNotOptimize(to.data());
  benchmark::ClobberMemory();
}

// Nanoseconds of one plain copy, the best of several timed batches.
double PlainCopyNs() {
  static const double ns = [] {
    const QImage& pic = Tavlo_graph_f1->imGraph->Picture();
    std::vector<uchar> to(static_cast<size_t>(pic.sizeInBytes()));
    double best = 1e30;
    for (int batch = 0; batch < 20; ++batch) {
      const auto t0 = Clock::now();
      for (int i = 0; i < 500; ++i) PlainCopy(pic, to);
      best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / 500);
    }
    return best;
  }();
  return ns;
}

void ReportRatio(benchmark::State& state, Clock::duration total) {
  const double perIter = std::chrono::duration<double, std::nano>(total).count() / static_cast<double>(state.iterations());
  state.counters["plain_copies"] = perIter / PlainCopyNs();
}

void BM_GraphPlainCopy700x200(benchmark::State& state) {
  App();
  const QImage& pic = Tavlo_graph_f1->imGraph->Picture();
  std::vector<uchar> to(static_cast<size_t>(pic.sizeInBytes()));
  const auto t0 = Clock::now();
  for (auto _ : state) PlainCopy(pic, to);
  ReportRatio(state, Clock::now() - t0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(to.size()));
}
BENCHMARK(BM_GraphPlainCopy700x200);

// A scroll with both bars due: the copy plus three full-height lines.
void BM_GraphScrollWithBar(benchmark::State& state) {
  App();
  TTavloF1& f = *Tavlof1;
  f.bCurrHH = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    f.boHHBarDoneThisHH = false;
    f.boMidnightBarDoneToday = false;
    f.ScrollGraphPrepNewLines();
  }
  ReportRatio(state, Clock::now() - t0);
  benchmark::DoNotOptimize(Tavlo_graph_f1->imGraph->Canvas().Pixel(699, 0));
}
BENCHMARK(BM_GraphScrollWithBar);

// One cycle's plotting: channel 1 from its text, then the two fixed points
// with their line in the readings pane.
void BM_GraphCyclePlotting(benchmark::State& state) {
  App();
  TTavloF1& f = *Tavlof1;
  f.sDatumFrmServer[1] = "00150";
  f.sDatumFrmServer[2] = "0567";
  f.iDatumForPlotPoint[1] = 214;
  f.iDatumForPlotPoint[2] = 652;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    f.PlotOnGraphOf16A11(1, 1, f.sDatumFrmServer[1]);
    f.PlotPoints(0);
  }
  ReportRatio(state, Clock::now() - t0);
  // The pane keeps every line by design; start the next run from a clean one.
  Tavlo_readings_f1->meReadings->Clear();
}
BENCHMARK(BM_GraphCyclePlotting);

// The three pixel writes alone, without the readings line.
void BM_GraphCyclePixelsOnly(benchmark::State& state) {
  App();
  TTavloF1& f = *Tavlof1;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    f.PlotPixel(150, 1, 0x0000FF);
    f.PlotPixel(21, 3, 0xFF0000);
    f.PlotPixel(65, 3, 0x008000);
  }
  ReportRatio(state, Clock::now() - t0);
}
BENCHMARK(BM_GraphCyclePixelsOnly);

}  // namespace
