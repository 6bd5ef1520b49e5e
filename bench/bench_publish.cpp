// Publishing: what a scrape of /metrics costs the GUI thread beside an empty
// request to the same server, what publishing adds to a polling cycle, and
// how late the GUI thread's timers run while a flood of 1000 connections
// beats on the server, beside the same measure with no flood.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/TestSeams.h"
#include "app/tavlo_graph_u1.h"
#include "app/tavlo_readings_u1.h"
#include "app/tavlou1.h"
#include "bench/BenchProgram.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "publish/PublishServer.h"
#include "support/Activate.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

double ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

struct TFigures {
  double metricsNs = 0, emptyNs = 0, cycleOffNs = 0, cycleOnNs = 0;
  ~TFigures() {
    if (metricsNs > 0 && emptyNs > 0)
      std::printf("publish: a /metrics scrape costs the GUI thread %.3f ms (median CPU), an empty request %.3f ms: "
                  "%.2fx\n",
                  metricsNs / 1e6, emptyNs / 1e6, metricsNs / emptyNs);
    if (cycleOffNs > 0 && cycleOnNs > 0)
      std::printf("publish: median polling cycle %.1f us of GUI thread CPU with publishing on, %.1f us off: %.3fx\n",
                  cycleOnNs / 1000,
                  cycleOffNs / 1000, cycleOnNs / cycleOffNs);
  }
} gFigures;

TLoopbackServer& Device() {
  static TLoopbackServer server(TLoopbackReply(TLoopbackServer::response(
      200, "<html>\r\n<head>\r\n<title>Device</title>\r\n</head>\r\n<!--NeXtLiNe4QRXdf001 -->\r\n"
           "ABCD0123-22157,021.47,065.20\r\n</html>\r\n")));
  return server;
}

// The settings that switch publishing on at `port` (0: off).
std::string PublishOn(int port) { return port ? "[Publish]\nPort=" + std::to_string(port) + "\n" : ""; }

int Connect(int port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// One request from another thread; the GUI thread meanwhile runs its event
// loop (asleep when there is nothing to do) until the answer is complete.
size_t Exchange(int port, const std::string& request) {
  QEventLoop loop;
  std::atomic<size_t> got{0};
  std::thread client([&] {
    const int fd = Connect(port, true);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[65536];
    size_t total = 0;
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<size_t>(n);
    ::close(fd);
    got = total;
    QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
  });
  loop.exec();
  client.join();
  // The closed connection's clean-up is part of the request's cost.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return got;
}

void Scrape(benchmark::State& state, const char* path, double& figure) {
  const int port = TLoopbackServer::unusedPort();
  TBenchProgram program(Device().url(""), PublishOn(port));
  Tavlof1->Timer1->Tick();  // a reading, so /metrics has every series
  const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<double> laps;
  for (auto _ : state) {
    const double t0 = ThreadCpuNs();
    const size_t bytes = Exchange(port, request);
    laps.push_back(ThreadCpuNs() - t0);
    if (bytes == 0) state.SkipWithError("no answer");
  }
  figure = Median(laps);
  state.counters["median_gui_cpu_us"] = figure / 1000;
}

void BM_PublishEmptyRequest(benchmark::State& state) { Scrape(state, "/empty", gFigures.emptyNs); }
BENCHMARK(BM_PublishEmptyRequest)->Unit(benchmark::kMicrosecond)->Iterations(500);

void BM_PublishMetricsScrape(benchmark::State& state) {
  Scrape(state, "/metrics", gFigures.metricsNs);
  if (gFigures.emptyNs > 0) state.counters["x_empty_request"] = gFigures.metricsNs / gFigures.emptyNs;
}
BENCHMARK(BM_PublishMetricsScrape)->Unit(benchmark::kMicrosecond)->Iterations(500);

// The dear part of a /chart.png request: encoding the picture. It happens at
// most once per change of the picture (a cycle's points, a scroll); every
// other request gets the bytes already made.
void BM_PublishChartEncodeAfterChange(benchmark::State& state) {
  TBenchProgram program(Device().url(""), PublishOn(0));
  for (int i = 0; i < 50; ++i) Tavlof1->Timer1->Tick();  // points over 50 columns
  TChartPng png;
  int y = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Tavlo_graph_f1->imGraph->Canvas().SetPixel(0, y++ % 200, 0x0000FF);
    QImage chart = Tavlo_graph_f1->imGraph->Picture();
    state.ResumeTiming();
    benchmark::DoNotOptimize(png.Png(chart));
  }
}
BENCHMARK(BM_PublishChartEncodeAfterChange)->Unit(benchmark::kMillisecond)->Iterations(50);

// Cycles in pairs, one with the server stopped and one with it listening,
// so that the shared machine's drift falls on both sides alike. Measured in
// the GUI thread's CPU time: the wall time of a cycle is mostly the wait for
// the device, which publishing does not touch.
void BM_CyclePublishingOffOn(benchmark::State& state) {
  TBenchProgram program(Device().url(""), PublishOn(TLoopbackServer::unusedPort()));
  if (!Tavlof1->publishServer) state.SkipWithError("publishing did not start");
  std::vector<double> off, on;
  auto lap = [&](std::vector<double>& laps) {
    const double t0 = ThreadCpuNs();
    Tavlof1->Timer1->Tick();
    QCoreApplication::processEvents();
    laps.push_back(ThreadCpuNs() - t0);
    if (!Tavlof1->boNoErrorYet) state.SkipWithError("fetch failed");
  };
  for (auto _ : state) {
    state.PauseTiming();
    delete Tavlof1->publishServer;
    Tavlof1->publishServer = nullptr;
    state.ResumeTiming();
    lap(off);
    state.PauseTiming();
    Tavlof1->StartPublishing();
    if (!Tavlof1->publishServer) state.SkipWithError("publishing did not start again");
    state.ResumeTiming();
    lap(on);
  }
  if (!program.LastBox().empty()) state.SkipWithError(program.LastBox().c_str());
  gFigures.cycleOffNs = Median(off);
  gFigures.cycleOnNs = Median(on);
  state.counters["off_median_gui_cpu_us"] = gFigures.cycleOffNs / 1000;
  state.counters["on_median_gui_cpu_us"] = gFigures.cycleOnNs / 1000;
  state.counters["x_on_over_off"] = gFigures.cycleOnNs / gFigures.cycleOffNs;
}
BENCHMARK(BM_CyclePublishingOffOn)->Unit(benchmark::kMicrosecond)->Iterations(600);

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// How late a 5 ms timer on the GUI thread fires, and how long the longest
// polling cycle takes (one every 100 ms), while `busy` says there is more to
// come. The same probe with nothing else going on is the baseline: the
// machine is shared, and its own stalls show up in both.
struct TLateness {
  double maxMs = 0, p99Ms = 0, worstCycleMs = 0;
};

template <class Busy>
TLateness Probe(Busy busy) {
  QElapsedTimer clock;
  clock.start();
  qint64 last = 0;
  std::vector<double> late;
  TLateness r;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(5);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (last > 0) late.push_back(static_cast<double>(now - last) / 1e6 - 5);
    last = now;
  });
  QTimer cycle;
  cycle.setInterval(100);
  QObject::connect(&cycle, &QTimer::timeout, [&] {
    const qint64 t0 = clock.nsecsElapsed();
    Tavlof1->Timer1->Tick();
    r.worstCycleMs = std::max(r.worstCycleMs, static_cast<double>(clock.nsecsElapsed() - t0) / 1e6);
  });
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (!busy()) loop.quit();
  });
  probe.start();
  cycle.start();
  check.start(50);
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  loop.exec();
  std::sort(late.begin(), late.end());
  if (!late.empty()) {
    r.maxMs = late.back();
    r.p99Ms = late[late.size() * 99 / 100];
  }
  return r;
}

// 1000 connections on 127.0.0.1: a third say nothing, a third start a head
// and stop, a third send whole requests; all are kept open for 2 s.
void BM_PublishFlood(benchmark::State& state) {
  const int port = TLoopbackServer::unusedPort();
  TBenchProgram program(Device().url(""), PublishOn(port));
  SetPublishConnectionLimitMsForTests(1000);
  for (auto _ : state) {
    QElapsedTimer quietFor;
    quietFor.start();
    const TLateness quiet = Probe([&] { return quietFor.elapsed() < 4000; });

    const long rssBefore = RssKb();
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    QElapsedTimer floodFor;
    floodFor.start();
    std::thread flood([&] {
      std::vector<int> fds;
      for (int i = 0; i < 1000; ++i) {
        const int fd = Connect(port, false);
        fds.push_back(fd);
        if (i % 3 == 1) ::send(fd, "GET /metrics HTT", 16, MSG_NOSIGNAL);
        if (i % 3 == 2) ::send(fd, "GET /metrics HTTP/1.1\r\n\r\n", 25, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(std::chrono::seconds(2));
      for (int fd : fds) {
        char buf[4096];
        if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++answered;
        ::close(fd);
      }
      done = true;
    });
    const double cpu0 = ThreadCpuNs();
    const TLateness busy = Probe([&] { return !done || Tavlof1->publishServer->OpenConnections() > 0; });
    const double guiCpuMs = (ThreadCpuNs() - cpu0) / 1e6;
    flood.join();
    state.counters["quiet_max_late_ms"] = quiet.maxMs;
    state.counters["flood_max_late_ms"] = busy.maxMs;
    state.counters["flood_p99_late_ms"] = busy.p99Ms;
    state.counters["flood_worst_cycle_ms"] = busy.worstCycleMs;
    state.counters["peak_connections"] = Tavlof1->publishServer->PeakConnections();
    state.counters["rss_growth_kb"] = static_cast<double>(RssKb() - rssBefore);
    std::printf("publish flood: 1000 connections, %.1f s until all were gone; GUI thread busy %.0f ms of it.\n"
                "  5 ms timer lateness: flood max %.1f ms, p99 %.1f ms; quiet baseline max %.1f ms, p99 %.1f ms.\n"
                "  worst polling cycle: flood %.1f ms, quiet %.1f ms. At most %d connections open at once; %d of the\n"
                "  333 whole requests answered before their clients gave up; RSS %+ld kB.\n",
                static_cast<double>(floodFor.elapsed()) / 1000, guiCpuMs, busy.maxMs, busy.p99Ms, quiet.maxMs,
                quiet.p99Ms, busy.worstCycleMs, quiet.worstCycleMs, Tavlof1->publishServer->PeakConnections(),
                answered.load(), RssKb() - rssBefore);
  }
  SetPublishConnectionLimitMsForTests(0);
}
BENCHMARK(BM_PublishFlood)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
