// tavlo-history on a made-up year of readings (one record per 18 s, about
// 1.75 million lines, six runs, a few bad lines), against yardsticks taken in
// the same run:
//   - reading the log against `wc -l` on the same file ("wc_l": how many times
//     its time, best against best; the aim is under 3);
//   - opening the log in the window until it is painted ("of_1s": share of a
//     second; under 1; "wc_l": its CPU time against `wc -l`) and the
//     process's resident memory then ("rss_MB"; under 100);
//   - exporting the year to CSV as `--csv` does, reading included ("wc_l");
//   - a zoom or pan of the year's chart with its repaint ("of_16ms"; under 1),
//     in CPU time of the program's thread, beside the wall-clock time;
//   - the program itself, `tavlo-history --png` and `--csv` on the year, from
//     start to exit, against awk summing the datum column of the same file
//     ("csv/awk", "png/awk": how many times the CPU time of the awk run just
//     before it, for every run taking turns, and how many runs are over the
//     aim of 0.5; "_max": the worst run's).
// Reading and repainting are compared in CPU time (user and system, so
// reading the file counts), as the machine is shared and waiting for a core
// is not the viewer's cost; opening in wall-clock time. Run under
// Xvfb (QT_QPA_PLATFORM=xcb) to include putting the pixels on a display.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QProcess>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "history/HistoryCommand.h"
#include "history/HistoryLog.h"
#include "history/HistoryWindow.h"
#include "support/TempDir.h"
#include "support/YearLog.h"

using namespace tavlo;

namespace {

using Wall = std::chrono::steady_clock;

struct TYear {
  TYear() { facts = test::WriteYearLog(path = dir.file("DtLgTavlo.txt")); }
  test::TempDir dir;
  std::string path;
  test::YearLogFacts facts;
};

const TYear& Year() {
  static TYear year;
  return year;
}

double Seconds(Wall::duration d) { return std::chrono::duration<double>(d).count(); }

double ChildrenCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// CPU seconds of `wc -l` on the year, the best of a few runs.
double WcSeconds() {
  static const double best = [] {
    double b = 1e30;
    for (int i = 0; i < 7; ++i) {
      QProcess wc;
      const double c0 = ChildrenCpuSeconds();
      wc.start("wc", {"-l", QString::fromStdString(Year().path)});
      wc.waitForFinished(-1);
      b = std::min(b, ChildrenCpuSeconds() - c0);
    }
    return b;
  }();
  return best;
}

double ResidentMB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      status >> kb;
      return kb / 1024;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

void BM_HistoryWcL(benchmark::State& state) {
  Year();
  for (auto _ : state) {
    QProcess wc;
    wc.start("wc", {"-l", QString::fromStdString(Year().path)});
    wc.waitForFinished(-1);
  }
  state.counters["lines"] = double(Year().facts.lines);
  state.counters["cpu_ms"] = WcSeconds() * 1000;
}
BENCHMARK(BM_HistoryWcL)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HistoryParseYear(benchmark::State& state) {
  Year();
  const double wc = WcSeconds();
  // The best read against the best `wc -l`: on a shared machine the others'
  // work only ever adds.
  double best = 1e30;
  size_t records = 0;
  for (auto _ : state) {
    THistoryLog log;
    const double t0 = ThreadCpuSeconds();
    log.Open(Year().path);
    best = std::min(best, ThreadCpuSeconds() - t0);
    records = log.Count();
  }
  if (records != size_t(Year().facts.records)) state.SkipWithError("not every record was read");
  state.counters["cpu_ms"] = best * 1000;
  state.counters["wc_l"] = best / wc;
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(records));
}
BENCHMARK(BM_HistoryParseYear)->Unit(benchmark::kMillisecond)->UseRealTime();

// From nothing to the year painted in a shown window.
void BM_HistoryOpenAndShow(benchmark::State& state) {
  Year();
  const double wc = WcSeconds();
  double rss = 0, bestCpu = 1e30;
  Wall::duration total{};
  for (auto _ : state) {
    const auto t0 = Wall::now();
    const double c0 = ThreadCpuSeconds();
    {
      THistoryWindow w;
      w.show();
      w.OpenLog(Year().path);
      w.Plot()->repaint();
      QApplication::processEvents();
      total += Wall::now() - t0;
      bestCpu = std::min(bestCpu, ThreadCpuSeconds() - c0);
      rss = ResidentMB();
      state.PauseTiming();
    }
    QApplication::processEvents();
    state.ResumeTiming();
  }
  state.counters["of_1s"] = Seconds(total) / double(state.iterations());
  state.counters["rss_MB"] = rss;
  state.counters["wc_l"] = bestCpu / wc;
}
BENCHMARK(BM_HistoryOpenAndShow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The year to CSV, as `tavlo-history --csv` does it: read, write, done.
void BM_HistoryExportYear(benchmark::State& state) {
  Year();
  const double wc = WcSeconds();
  THistoryOptions options;
  options.files = {Year().path};
  options.csv = Year().dir.file("year.csv");
  double best = 1e30;
  for (auto _ : state) {
    std::ostringstream err;
    const double t0 = ThreadCpuSeconds();
    const int code = RunHistoryHeadless(options, err);
    best = std::min(best, ThreadCpuSeconds() - t0);
    if (code != 0) state.SkipWithError(err.str().c_str());
  }
  state.counters["cpu_ms"] = best * 1000;
  state.counters["wc_l"] = best / wc;
}
BENCHMARK(BM_HistoryExportYear)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

THistoryWindow& YearWindow() {
  static THistoryWindow* w = [] {
    auto* win = new THistoryWindow;  // lives until the process ends
    win->resize(1200, 500);
    win->show();
    win->OpenLog(Year().path);
    QApplication::processEvents();
    return win;
  }();
  return *w;
}

// Zooms in and out around a point, as the wheel does, over the whole year.
void BM_HistoryZoomRepaint(benchmark::State& state) {
  THistoryPlot& plot = *YearWindow().Plot();
  plot.ShowAll();
  const double centre = plot.xAxis->range().center();
  int i = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = ThreadCpuSeconds();
    plot.xAxis->scaleRange((i++ % 2) ? 1 / 0.85 : 0.85, centre);
    plot.replot(QCustomPlot::rpImmediateRefresh);
    cpu += ThreadCpuSeconds() - t0;
  }
  state.counters["of_16ms"] = cpu / double(state.iterations()) / 0.016;
}
BENCHMARK(BM_HistoryZoomRepaint)->Unit(benchmark::kMillisecond)->UseRealTime();

// Drags the whole year's view left and right.
void BM_HistoryPanRepaint(benchmark::State& state) {
  THistoryPlot& plot = *YearWindow().Plot();
  plot.ShowAll();
  const double step = plot.xAxis->range().size() / 20;
  int i = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = ThreadCpuSeconds();
    plot.xAxis->moveRange((i++ % 2) ? -step : step);
    plot.replot(QCustomPlot::rpImmediateRefresh);
    cpu += ThreadCpuSeconds() - t0;
  }
  state.counters["of_16ms"] = cpu / double(state.iterations()) / 0.016;
}
BENCHMARK(BM_HistoryPanRepaint)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU seconds (user and system) of a program run to its end.
double ChildSeconds(const QString& program, const QStringList& args) {
  QProcess p;
  p.setStandardOutputFile(QProcess::nullDevice());
  p.setStandardErrorFile(QProcess::nullDevice());
  const double c0 = ChildrenCpuSeconds();
  p.start(program, args);
  p.waitForFinished(-1);
  return p.exitCode() == 0 ? ChildrenCpuSeconds() - c0 : -1;
}

void BM_HistoryProgramAgainstAwk(benchmark::State& state) {
  Year();
  const QString program = QCoreApplication::applicationDirPath() + "/../tavlo-history";
  const QString year = QString::fromStdString(Year().path);
  const QString csv = QString::fromStdString(Year().dir.file("year.csv"));
  const QString png = QString::fromStdString(Year().dir.file("year.png"));
  constexpr double kAim = 0.5;
  // Each run's export against the awk of the same run, taken right before
  // it: the verdict holds for every run, not for the best against the best.
  std::vector<double> csvRatios, pngRatios;
  double awkSum = 0, csvSum = 0, pngSum = 0;
  for (auto _ : state) {
    const double awk = ChildSeconds("awk", {"-F,", "{ s += $3 } END { print s }", year});
    // A new file each time: replacing the last one's 100 MB is no cost of the export.
    QFile::remove(csv);
    const double c = ChildSeconds(program, {"--csv", csv, year});
    const double p = ChildSeconds(program, {"--png", png, year});
    if (awk <= 0 || c < 0 || p < 0) {
      state.SkipWithError("awk or tavlo-history failed");
      return;
    }
    csvRatios.push_back(c / awk);
    pngRatios.push_back(p / awk);
    awkSum += awk;
    csvSum += c;
    pngSum += p;
  }
  const double runs = double(csvRatios.size());
  int over = 0;
  std::string each = "csv/awk";
  for (double r : csvRatios) {
    each += " " + QString::number(r, 'f', 2).toStdString();
    over += r > kAim;
  }
  each += "; png/awk";
  for (double r : pngRatios) {
    each += " " + QString::number(r, 'f', 2).toStdString();
    over += r > kAim;
  }
  each += over == 0 ? "; every run within 0.5x" : "; " + std::to_string(over) + " over 0.5x";
  state.SetLabel(each);
  state.counters["awk_ms"] = awkSum / runs * 1000;
  state.counters["csv_ms"] = csvSum / runs * 1000;
  state.counters["png_ms"] = pngSum / runs * 1000;
  state.counters["csv_awk_max"] = *std::max_element(csvRatios.begin(), csvRatios.end());
  state.counters["png_awk_max"] = *std::max_element(pngRatios.begin(), pngRatios.end());
  state.counters["over_0.5"] = over;
}
BENCHMARK(BM_HistoryProgramAgainstAwk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace
