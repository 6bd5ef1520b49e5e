// One whole polling cycle (debug speed, so every cycle fetches) against a
// loopback device serving a 1 KB page, beside a bare libcurl GET of the same
// page. The cycle should cost at most a few bare GETs: everything it does
// besides the GET is local work on a small page.
//
// Then the GUI thread's longest stall while a cycle fetches from a slow
// device: the fetch is driven from the GUI thread's event loop, which should
// never be kept from its events for more than a frame or so (target: under
// 20 ms).
#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <memory>
#include <sys/resource.h>
#include <string>
#include <utility>
#include <vector>

#include "app/tavlo_graph_u1.h"
#include "app/tavlo_readings_u1.h"
#include "app/tavlou1.h"
#include "bench/BenchProgram.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/HttpClient.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "support/LoopbackServer.h"
#include "support/Activate.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

using TClock = std::chrono::steady_clock;

// A format-1 page padded to 1024 bytes after its data line. A device's
// readings change from one fetch to the next, and so does its page.
std::string KilobytePage(int fetch) {
  char data[40];
  std::snprintf(data, sizeof data, "ABCD0123-22157,%06.2f,%06.2f\r\n", 21 + fetch % 50 / 10.0, 65 + fetch % 37 / 10.0);
  std::string page = "<html>\r\n<head>\r\n<title>Device</title>\r\n</head>\r\n<!--NeXtLiNe4QRXdf001 -->\r\n" +
                     std::string(data);
  const std::string tail = "</html>\r\n";
  while (page.size() + tail.size() < 1024) {
    std::string filler = "<p>reading history " + std::to_string(page.size()) + "</p>\r\n";
    if (page.size() + filler.size() + tail.size() > 1024) filler = std::string(1024 - page.size() - tail.size() - 2, '.') + "\r\n";
    page += filler;
  }
  return page + tail;
}

// The ratio is taken between medians: the machine is shared, and a single
// stall of the disk or the scheduler would otherwise decide it.
struct TMedians {
  double bareGetNs = 0;
  double cycleNs = 0;
  ~TMedians() {
    if (bareGetNs > 0 && cycleNs > 0)
      std::printf("median polling cycle %.1f us, median bare GET %.1f us: the cycle takes %.2fx a bare GET\n",
                  cycleNs / 1000, bareGetNs / 1000, cycleNs / bareGetNs);
  }
} gMedians;

class TLapTimes {
public:
  void Start() { start_ = TClock::now(); }
  void Stop() { laps_.push_back(static_cast<double>((TClock::now() - start_).count())); }
  double MedianNs() {
    if (laps_.empty()) return 0;
    auto mid = laps_.begin() + static_cast<std::ptrdiff_t>(laps_.size() / 2);
    std::nth_element(laps_.begin(), mid, laps_.end());
    return std::chrono::duration<double, std::nano>(TClock::duration(static_cast<TClock::rep>(*mid))).count();
  }

private:
  TClock::time_point start_;
  std::vector<double> laps_;
};

TLoopbackServer& Device() {
  static std::atomic<int> fetches{0};
  static TLoopbackServer server(
      [](const std::string&) { return TLoopbackReply(TLoopbackServer::response(200, KilobytePage(fetches++))); });
  return server;
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// What the program's own client does at its core: a fresh handle, one GET
// over HTTP/1.0, the body into memory.
void BM_BareCurlGet(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = "http://" + Device().url("/index.htm");
  std::string body;
  TLapTimes laps;
  for (auto _ : state) {
    laps.Start();
    CURL* curl = curl_easy_init();
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(curl) != CURLE_OK || body.size() != 1024) state.SkipWithError("GET failed");
    curl_easy_cleanup(curl);
    laps.Stop();
  }
  gMedians.bareGetNs = laps.MedianNs();
  state.counters["median_us"] = gMedians.bareGetNs / 1000;
}
// A fixed count keeps the two sides alike and the loopback server's threads
// few.
BENCHMARK(BM_BareCurlGet)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// The program's client, blocking and driven from the event loop, in turns:
// what keeping the GUI thread free during a fetch adds to it.
void BM_ClientGetBlockingAndFromEventLoop(benchmark::State& state) {
  const std::string url = Device().url("/index.htm");
  TLapTimes blocking, fromLoop;
  bool turn = false;
  for (auto _ : state) {
    turn = !turn;
    TLapTimes& laps = turn ? blocking : fromLoop;
    laps.Start();
    THttpClient client;
    if (turn)
      client.HTTPMethod("GET", url);
    else
      client.HTTPMethodHandlingEvents("GET", url);
    laps.Stop();
    if (!client.Complete() || client.Document().size() != 1024) state.SkipWithError("GET failed");
  }
  const double b = blocking.MedianNs(), a = fromLoop.MedianNs();
  state.counters["blocking_us"] = b / 1000;
  state.counters["from_loop_us"] = a / 1000;
  std::printf("median GET blocking %.1f us, from the event loop %.1f us: %+.1f us\n", b / 1000, a / 1000,
              (a - b) / 1000);
}
BENCHMARK(BM_ClientGetBlockingAndFromEventLoop)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// The program's client on its two paths, in turns: its own for the device's
// address, libcurl for its name (the name looked up in /etc/hosts), both
// reading the answer with the same reader. What keeping the own path saves.
void BM_ClientGetOwnAndLibcurl(benchmark::State& state) {
  const std::string own = Device().url("/index.htm");
  const std::string byName = "localhost:" + std::to_string(Device().port()) + "/index.htm";
  TLapTimes ownLaps, curlLaps;
  bool turn = false;
  for (auto _ : state) {
    turn = !turn;
    TLapTimes& laps = turn ? ownLaps : curlLaps;
    laps.Start();
    THttpClient client;
    client.HTTPMethod("GET", turn ? own : byName);
    laps.Stop();
    if (!client.Complete() || client.Document().size() != 1024) state.SkipWithError("GET failed");
  }
  const double o = ownLaps.MedianNs(), c = curlLaps.MedianNs();
  state.counters["own_us"] = o / 1000;
  state.counters["libcurl_us"] = c / 1000;
  std::printf("median GET own client %.1f us, libcurl %.1f us: %+.1f us\n", o / 1000, c / 1000, (c - o) / 1000);
}
BENCHMARK(BM_ClientGetOwnAndLibcurl)->Unit(benchmark::kMicrosecond)->Iterations(2000);


void BM_PollingCycle(benchmark::State& state) {
  TBenchProgram program(Device().url(""));
  TLapTimes laps;
  const int32_t before = Tavlof1->liCycles;
  int failedFetches = 0;
  for (auto _ : state) {
    laps.Start();
    Tavlof1->Timer1->Tick();
    // What the cycle left for the event loop belongs to its cost.
    QCoreApplication::processEvents();
    laps.Stop();
    if (!Tavlof1->boNoErrorYet) ++failedFetches;
  }
  // Every cycle must have fetched, recorded and counted.
  if (failedFetches > 0 || Tavlof1->liCycles - before != static_cast<int32_t>(state.iterations()) ||
      !program.LastBox().empty())
    state.SkipWithError(("cycle did not complete: " + program.LastBox()).c_str());
  gMedians.cycleNs = laps.MedianNs();
  state.counters["median_us"] = gMedians.cycleNs / 1000;
  if (gMedians.bareGetNs > 0) state.counters["x_bare_get"] = gMedians.cycleNs / gMedians.bareGetNs;
}
BENCHMARK(BM_PollingCycle)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// This thread's CPU time, user and system apart, summed over stretches of
// cycles.
class TThreadCpu {
public:
  void Start() { start_ = Now(); }
  void Stop() {
    const rusage end = Now();
    userUs_ += Us(end.ru_utime) - Us(start_.ru_utime);
    systemUs_ += Us(end.ru_stime) - Us(start_.ru_stime);
  }
  double UserUs() const { return userUs_; }
  double SystemUs() const { return systemUs_; }

private:
  static rusage Now() {
    rusage r{};
    getrusage(RUSAGE_THREAD, &r);
    return r;
  }
  static double Us(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); }
  rusage start_{};
  double userUs_ = 0, systemUs_ = 0;
};

// One side of the comparison below: a program's cycles, its CPU time and its
// records.
struct TCycleSide {
  TCycleSide(std::string moreSettings, int64_t records) : settings(std::move(moreSettings)), recordsPerCycle(records) {}
  std::string settings;
  int64_t recordsPerCycle;
  TThreadCpu cpu;
  TLapTimes laps;
  int64_t cycles = 0;
  std::string fault;

  void Run(int count) {
    TBenchProgram program(Device().url(""), settings);
    const int64_t recordsBefore = Tavlof1->stats.recordsMade;
    cpu.Start();
    for (int i = 0; i < count; ++i) {
      laps.Start();
      Tavlof1->Timer1->Tick();
      QCoreApplication::processEvents();
      laps.Stop();
    }
    cpu.Stop();
    cycles += count;
    // Every cycle must have recorded every channel, or the comparison is void.
    if (Tavlof1->stats.recordsMade - recordsBefore != recordsPerCycle * count || !program.LastBox().empty())
      fault = "a cycle did not record " + std::to_string(recordsPerCycle) + " channel(s): " + program.LastBox();
  }
  double CpuUs() const { return (cpu.UserUs() + cpu.SystemUs()) / static_cast<double>(cycles); }
  double UserUs() const { return cpu.UserUs() / static_cast<double>(cycles); }
  double SystemUs() const { return cpu.SystemUs() / static_cast<double>(cycles); }
};

// The cycle with three named channels read from the same page (two of the
// data line's fields and a number further down, by pattern) beside the cycle
// without: what reading, recording, showing and plotting them adds to the
// cycle's CPU time. Target: at most 10 %.
//
// CPU time, not wall time: the wall time is mostly the journal's sync waiting
// on the disk. The mean, not the median: the data log is flushed every thirty
// lines, which is every thirtieth cycle without named channels and every
// eighth with them; a median would leave every flush out. The two sides take
// turns in rounds of 120 cycles (whole flush periods of both), so that a
// change in the load of the shared machine falls on both alike.
void BM_PollingCycleThreeChannelsBesideOne(benchmark::State& state) {
  TCycleSide one("", 1);
  TCycleSide three("[Channels]\nRead 2=regex:-22157,([0-9.]+),\nName 2=Field 1\nUnit 2=%\n"
                   "Read 3=regex:-22157,[0-9.]+,([0-9.]+)\nName 3=Field 2\nUnit 3=hPa\n"
                   "Read 4=regex:reading history ([0-9]+)\nName 4=History\n",
                   4);
  constexpr int KRoundCycles = 120;
  bool threeFirst = false;
  for (auto _ : state) {
    TCycleSide& first = threeFirst ? three : one;
    TCycleSide& second = threeFirst ? one : three;
    first.Run(KRoundCycles);
    second.Run(KRoundCycles);
    threeFirst = !threeFirst;
  }
  if (!one.fault.empty() || !three.fault.empty()) {
    state.SkipWithError((one.fault + three.fault).c_str());
    return;
  }
  const double ratio = three.CpuUs() / one.CpuUs();
  state.counters["cpu_us_one"] = one.CpuUs();
  state.counters["cpu_us_three"] = three.CpuUs();
  state.counters["x_cpu"] = ratio;
  std::printf("polling cycle CPU with three named channels %.0f us (user %.0f, system %.0f), without %.0f us "
              "(user %.0f, system %.0f): %.2fx (%+.0f %%); median wall %.1f us beside %.1f us\n",
              three.CpuUs(), three.UserUs(), three.SystemUs(), one.CpuUs(), one.UserUs(), one.SystemUs(), ratio,
              (ratio - 1) * 100, three.laps.MedianNs() / 1000, one.laps.MedianNs() / 1000);
}
BENCHMARK(BM_PollingCycleThreeChannelsBesideOne)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

namespace {

// A device that sends its 1 KB page in 16 pieces 30 ms apart: about half a
// second per fetch, every byte of it spent waiting.
TLoopbackServer& SlowDevice() {
  static TLoopbackServer server([](const std::string&) {
    const std::string whole = TLoopbackServer::response(200, KilobytePage(0));
    TLoopbackReply reply;
    for (size_t i = 0; i < whole.size(); i += 80) reply.pieces.push_back(whole.substr(i, 80));
    reply.pauseMs = 30;
    return reply;
  });
  return server;
}

// The longest time between two beats of a 1 ms timer on the GUI thread while
// a cycle runs: how long the windows could not paint or take input.
void BM_GuiStallDuringSlowFetch(benchmark::State& state) {
  TBenchProgram program(SlowDevice().url(""));
  using TMs = std::chrono::duration<double, std::milli>;
  double longestMs = 0, fetchMs = 0;
  for (auto _ : state) {
    TClock::time_point last = TClock::now();
    double longest = 0;
    QTimer beat;
    QObject::connect(&beat, &QTimer::timeout, [&] {
      const TClock::time_point now = TClock::now();
      longest = std::max(longest, TMs(now - last).count());
      last = now;
    });
    beat.setTimerType(Qt::PreciseTimer);
    beat.start(1);
    const TClock::time_point start = TClock::now();
    Tavlof1->Timer1->Tick();
    const TClock::time_point end = TClock::now();
    beat.stop();
    longest = std::max(longest, TMs(end - last).count());
    longestMs = std::max(longestMs, longest);
    fetchMs = TMs(end - start).count();
    if (!Tavlof1->boNoErrorYet) state.SkipWithError("the slow fetch failed");
  }
  state.counters["longest_stall_ms"] = longestMs;
  state.counters["cycle_ms"] = fetchMs;
  std::printf("longest GUI stall during a %.0f ms fetch from a slow device: %.1f ms\n", fetchMs, longestMs);
}
BENCHMARK(BM_GuiStallDuringSlowFetch)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
