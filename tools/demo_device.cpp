// A stand-in for a measuring device on the local network: it serves its
// watched page over HTTP on 127.0.0.1, with fresh readings on every request,
// so that Tavlo can be tried and tested without the hardware.
//
//   demo_device [--port N] [--format 1|2|3|x]
//
// The page is a little HTML whose line 5 names the data format and whose
// line 6 carries the readings; every line ends with CR LF.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <random>
#include <string>
#include <thread>

namespace {

const char* const KUsage =
    "Usage: demo_device [--port N] [--format 1|2|3|x]\n"
    "Serves a device's watched page with changing readings on http://127.0.0.1:N/\n"
    "(any path; index.htm is the usual one).\n"
    "  --port N      port to listen on, 8080 by default; 0 picks a free one\n"
    "  --format F    data format named on line 5 of the page: 1 (default), 2, 3,\n"
    "                or x for a format code no reader knows\n"
    "  --help        this text\n"
    "Stops on SIGINT or SIGTERM.\n";

// Line 5 of the page for each format.
std::string FormatLine(char format) {
  switch (format) {
    case '1': return "<!--NeXtLiNe4QRXdf001-->";
    case '2': return "hhhhsttthhhhsttt";
    case '3': return "<!--NeXtLiNe4QRX18908-->";
    default: return "<!--NeXtLiNe4QRXzz999-->";
  }
}

// Slowly wandering readings with a little noise, like a freezer's probe.
class TSensor {
public:
  // Line 6, positions counted from 1:
  //   1-4    "ABCD", the device's tag
  //   5-8    a level 0000-9999 (format 2 reads channel 1 here)
  //   9-13   temperature in hundredths of a degree C, signed: "-2215" is
  //          -22.15 C (format 1 reads channel 1 here)
  //   14     status digit
  //   15, 22 commas
  //   16-21, 23-28  two more readings as ddd.dd
  // Positions 5-14 together form the first field of the line.
  std::string NextDataLine() {
    std::lock_guard lock(mutex_);
    // The level always moves, so two pages in a row never carry the same line.
    std::uniform_int_distribution<int> step(1, 5);
    level_ += (coin_(random_) ? step(random_) : -step(random_));
    if (level_ < 0) level_ = -level_;
    if (level_ > 9999) level_ = 2 * 9999 - level_;

    // A random walk pulled back towards -22 C, kept within the probe's range.
    drift_ += noise_(random_) * 0.03 - (drift_ + 22.0) * 0.05;
    drift_ = std::clamp(drift_, -28.0, -16.0);
    const double temperature = std::clamp(drift_ + noise_(random_) * 0.02, -28.0, -16.0);

    first_ = std::clamp(first_ + noise_(random_) * 0.05, 0.0, 999.99);
    second_ = std::clamp(second_ + noise_(random_) * 0.05, 0.0, 999.99);

    char line[64];
    std::snprintf(line, sizeof line, "ABCD%04d%+05d0,%06.2f,%06.2f", level_,
                  static_cast<int>(std::lround(temperature * 100.0)), first_, second_);
    return line;
  }

private:
  std::mutex mutex_;
  std::mt19937 random_{std::random_device{}()};
  std::normal_distribution<double> noise_{0.0, 1.0};
  std::bernoulli_distribution coin_{0.5};
  int level_ = 123;
  double drift_ = -22.0;
  double first_ = 21.47;
  double second_ = 65.20;
};

std::string Page(char format, TSensor& sensor) {
  const char* const eol = "\r\n";
  std::string page;
  for (const std::string& line :
       {std::string("<html><head><title>Demo device</title></head>"), std::string("<body>"),
        std::string("<h1>Demo device</h1>"), std::string("<pre>"), FormatLine(format),
        sensor.NextDataLine(), std::string("</pre>"), std::string("</body></html>")})
    page += line + eol;
  return page;
}

bool ParsePort(const char* text, int& port) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (!*text || *end || value < 0 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8080;
  char format = '1';
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(KUsage, stdout);
      return 0;
    }
    if (arg == "--port" && i + 1 < argc && ParsePort(argv[i + 1], port)) {
      ++i;
    } else if (arg == "--format" && i + 1 < argc && std::strlen(argv[i + 1]) == 1 &&
               std::strchr("123x", argv[i + 1][0])) {
      format = argv[++i][0];
    } else {
      std::fprintf(stderr, "demo_device: bad argument \"%s\"\n%s", arg.c_str(), KUsage);
      return 2;
    }
  }

  // The signals are taken by sigwait below rather than by a handler: stopping
  // the server is not something a handler may do. Blocked before any thread
  // starts, so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  TSensor sensor;
  httplib::Server server;
  server.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(Page(format, sensor), "text/html");
  });

  const int requested = port;
  if (requested == 0)
    port = server.bind_to_any_port("127.0.0.1");
  else if (!server.bind_to_port("127.0.0.1", requested))
    port = -1;
  if (port <= 0) {
    std::fprintf(stderr, "demo_device: cannot listen on 127.0.0.1:%d\n", requested);
    return 1;
  }

  std::atomic<bool> ended{false};
  std::thread serving([&] {
    server.listen_after_bind();
    ended = true;
  });
  // stop() does nothing to a server that has not started running yet, so
  // announce the port only once it runs: a signal sent straight after the
  // announcement must still stop it.
  while (!server.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (ended) {
    serving.join();
    std::fprintf(stderr, "demo_device: cannot serve on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("demo_device: format %c page on http://127.0.0.1:%d/index.htm\n", format, port);
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  server.stop();
  serving.join();
  return 0;
}
