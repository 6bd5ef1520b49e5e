// A stand-in for a measuring device on the local network: it serves its
// watched page over HTTP on 127.0.0.1, with fresh readings on every request,
// so that Tavlo can be tried and tested without the hardware.
//
//   demo_device [--port N] [--format 1|2|3|x] [--tls CERT KEY] [--keep-alive S]
//               [--user U] [--password P]
//
// The page is a little HTML whose line 5 names the data format and whose
// line 6 carries the readings; every line ends with CR LF. Beside it the
// device has a status page with labelled readings (/status.htm) and the same
// readings as JSON (/status.json), as ordinary devices have.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <random>
#include <string>
#include <thread>

namespace {

const char* const KUsage =
    "Usage: demo_device [--port N] [--format 1|2|3|x] [--tls CERT KEY]\n"
    "                   [--user U] [--password P] [--keep-alive S]\n"
    "Serves a device's watched page with changing readings on http://127.0.0.1:N/\n"
    "(any path; index.htm is the usual one), and beside it a status page with\n"
    "labelled readings at /status.htm and the same readings as JSON at\n"
    "/status.json ({\"sensors\":[{\"t\":21.4,\"rh\":65.3,\"p\":1013.2}]}).\n"
    "  --port N      port to listen on, 8080 by default; 0 picks a free one\n"
    "  --format F    data format named on line 5 of the page: 1 (default), 2, 3,\n"
    "                or x for a format code no reader knows\n"
    "  --tls CERT KEY  serve HTTPS with this certificate and private key (PEM\n"
    "                files), and ask for HTTP basic auth: user \"demo\",\n"
    "                password \"demo-password\" unless given below\n"
    "  --user U      the basic-auth user name (with or without --tls)\n"
    "  --password P  the basic-auth password\n"
    "  --keep-alive S  keep an idle connection open S seconds (5 by default),\n"
    "                for any number of requests, and serve up to 400 of them\n"
    "  --help        this text\n"
    "Stops on SIGINT or SIGTERM.\n";

// The sign-in --tls asks for when none is given.
const char* const KDemoUser = "demo";
const char* const KDemoPassword = "demo-password";

// Line 5 of the page for each format.
std::string FormatLine(char format) {
  switch (format) {
    case '1': return "<!--NeXtLiNe4QRXdf001-->";
    case '2': return "hhhhsttthhhhsttt";
    case '3': return "<!--NeXtLiNe4QRX18908-->";
    default: return "<!--NeXtLiNe4QRXzz999-->";
  }
}

// One moment's readings of the room sensor: temperature in degrees C,
// relative humidity in %, air pressure in hPa.
struct TRoom {
  double temperature, humidity, pressure;
};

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

    StepRoom();

    char line[64];
    std::snprintf(line, sizeof line, "ABCD%04d%+05d0,%06.2f,%06.2f", level_,
                  static_cast<int>(std::lround(temperature * 100.0)), first_, second_);
    return line;
  }

  // The same room readings the data line carries in its last two fields, and
  // the air pressure, each a little moved since the last request.
  TRoom NextRoom() {
    std::lock_guard lock(mutex_);
    StepRoom();
    pressure_ = std::clamp(pressure_ + noise_(random_) * 0.1, 950.0, 1050.0);
    return {first_, second_, pressure_};
  }

private:
  void StepRoom() {
    first_ = std::clamp(first_ + noise_(random_) * 0.05, 0.0, 999.99);
    second_ = std::clamp(second_ + noise_(random_) * 0.05, 0.0, 100.0);
  }

  std::mutex mutex_;
  std::mt19937 random_{std::random_device{}()};
  std::normal_distribution<double> noise_{0.0, 1.0};
  std::bernoulli_distribution coin_{0.5};
  int level_ = 123;
  double drift_ = -22.0;
  double first_ = 21.47;
  double second_ = 65.20;
  double pressure_ = 1013.2;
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

// A status page as devices print one: a label, the reading, its unit.
std::string StatusPage(const TRoom& room) {
  char readings[256];
  std::snprintf(readings, sizeof readings,
                "<p>Temperature: %.1f \xC2\xB0" "C</p>\r\n<p>Humidity: %.1f %%</p>\r\n<p>Pressure: %.1f hPa</p>\r\n",
                room.temperature, room.humidity, room.pressure);
  return std::string("<html><head><meta charset=\"utf-8\"><title>Demo device status</title></head>\r\n") +
         "<body>\r\n<h1>Status</h1>\r\n" + readings + "</body></html>\r\n";
}

std::string StatusJson(const TRoom& room) {
  char json[128];
  std::snprintf(json, sizeof json, "{\"sensors\":[{\"t\":%.1f,\"rh\":%.1f,\"p\":%.1f}]}", room.temperature,
                room.humidity, room.pressure);
  return json;
}

std::string Base64(const std::string& bytes) {
  static const char* const digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<uint8_t>(bytes[i + 2]);
    out += digits[(group >> 18) & 63];
    out += digits[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? digits[group & 63] : '=';
  }
  return out;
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
  std::string certFile, keyFile, user, password;
  bool userGiven = false, passwordGiven = false;
  int keepAliveSeconds = 0;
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
    } else if (arg == "--tls" && i + 2 < argc) {
      certFile = argv[++i];
      keyFile = argv[++i];
    } else if (arg == "--keep-alive" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      keepAliveSeconds = std::atoi(argv[++i]);
    } else if (arg == "--user" && i + 1 < argc) {
      user = argv[++i];
      userGiven = true;
    } else if (arg == "--password" && i + 1 < argc) {
      password = argv[++i];
      passwordGiven = true;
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

  const bool tls = !certFile.empty();
  if (tls && !userGiven) user = KDemoUser;
  if (tls && !passwordGiven) password = KDemoPassword;
  const bool signIn = tls || userGiven || passwordGiven;

  std::unique_ptr<httplib::Server> serverHolder;
  if (tls) {
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
    std::fputs("demo_device: built without TLS; --tls cannot be used\n", stderr);
    return 1;
#else
    auto secure = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
    if (!secure->is_valid()) {
      std::fprintf(stderr, "demo_device: cannot use certificate \"%s\" with key \"%s\"\n", certFile.c_str(),
                   keyFile.c_str());
      return 1;
    }
    serverHolder = std::move(secure);
#endif
  } else {
    serverHolder = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *serverHolder;
  // Each client that keeps its connection open holds a thread of the pool
  // while it waits: enough of them for a hundred pages asked every few
  // seconds (one host standing in for many devices).
  server.new_task_queue = [keepAliveSeconds] { return new httplib::ThreadPool(keepAliveSeconds > 0 ? 400 : 128); };
  // A device that keeps its connections longer than its pollers' interval
  // (many do not: this server's own default is 5 s): every poller then asks
  // over one connection from start to end, each connection holding a thread.
  if (keepAliveSeconds > 0) {
    server.set_keep_alive_timeout(keepAliveSeconds);
    server.set_keep_alive_max_count(1000000);
  }

  if (signIn) {
    const std::string expected = "Basic " + Base64(user + ":" + password);
    server.set_pre_routing_handler([expected](const httplib::Request& request, httplib::Response& response) {
      if (request.get_header_value("Authorization") == expected) return httplib::Server::HandlerResponse::Unhandled;
      response.status = 401;
      response.set_header("WWW-Authenticate", "Basic realm=\"Demo device\"");
      response.set_content("<html><body>Sign in to see the readings.</body></html>\r\n", "text/html");
      return httplib::Server::HandlerResponse::Handled;
    });
  }

  TSensor sensor;
  // Handlers are tried in the order given: the status pages before the
  // watched page, which answers at any other path.
  server.Get("/status.htm", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(StatusPage(sensor.NextRoom()), "text/html; charset=utf-8");
  });
  server.Get("/status.json", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(StatusJson(sensor.NextRoom()), "application/json");
  });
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
  std::printf("demo_device: format %c page on %s://127.0.0.1:%d/index.htm%s\n", format, tls ? "https" : "http", port,
              signIn ? " (basic auth)" : "");
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  server.stop();
  serving.join();
  return 0;
}
