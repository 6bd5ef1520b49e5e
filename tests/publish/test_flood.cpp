// The built program publishing under a small limit on open files while idle
// connections from many loopback addresses take every place it has and come
// back as soon as they are closed: scrapes from another address are answered
// within a second, the polling goes on, and the flood is counted and said.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "Exposition.h"
#include "platform/FileSystem.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

namespace tavlo::test {
namespace {

using Clock = std::chrono::steady_clock;

const std::string KPage =
    "<html>\r\n<head>\r\n<title>Device</title>\r\n</head>\r\n<!--NeXtLiNe4QRXdf001-->\r\n"
    "ABCD0123-22157,021.47,065.20\r\n</html>\r\n";

int Connect(int port, const std::string& from, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (!from.empty()) {
    ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct TScrape {
  int status = 0;
  std::chrono::milliseconds took{0};
  std::string body;
};

// GET /metrics from `from`, waiting at most `limitMs` for the whole answer.
TScrape Scrape(int port, const std::string& from = "127.0.0.1", int limitMs = 5000) {
  TScrape s;
  const auto start = Clock::now();
  const int fd = Connect(port, from, true);
  if (fd < 0) return s;
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string got;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    while (Clock::now() - start < std::chrono::milliseconds(limitMs)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  s.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (got.rfind("HTTP/1.1 ", 0) == 0) s.status = std::atoi(got.c_str() + 9);
  const size_t body = got.find("\r\n\r\n");
  if (body != std::string::npos) s.body = got.substr(body + 4);
  return s;
}

// Idle connections that say nothing, each opened again from its address as
// soon as the server closes it: a flood that keeps its places.
class THolder {
public:
  THolder(int port, std::vector<std::string> from) {
    thread_ = std::thread([this, port, from = std::move(from)] {
      std::vector<pollfd> fds;
      for (const std::string& a : from) fds.push_back({Connect(port, a, false), POLLIN, 0});
      while (!stop_) {
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
          if (!fds[i].revents) continue;
          char c;
          const ssize_t n = ::recv(fds[i].fd, &c, 1, MSG_DONTWAIT);
          if (n < 0 && (errno == EAGAIN || errno == EINPROGRESS)) continue;
          ::close(fds[i].fd);
          fds[i].fd = Connect(port, from[i], false);
          ++reopened_;
        }
      }
      for (const pollfd& p : fds) ::close(p.fd);
    });
  }
  ~THolder() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Reopened() const { return reopened_; }

private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
};

std::vector<std::string> Spread(int addresses, int each) {
  std::vector<std::string> from;
  for (int i = 0; i < addresses * each; ++i) from.push_back("127.0.0." + std::to_string(2 + i / each));
  return from;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The built program under `ulimit -n limit` (soft and hard), publishing on a
// free port of 127.0.0.1 and polling the device every `cycleMs`.
class TPublishingTavlo {
public:
  TPublishingTavlo(const TLoopbackServer& device, int limit, int cycleMs) : port_(TLoopbackServer::unusedPort()) {
    const std::string exe = exeDir_.file("tavlo");
    QFile::copy(TAVLO_EXE_PATH, QString::fromStdString(exe));
    QFile::setPermissions(QString::fromStdString(exe),
                          QFile::permissions(QString::fromStdString(exe)) | QFileDevice::ExeOwner);
    WriteFileAtomically(exeDir_.file("Tavloini.txt"),
                        "[MainElements]\r\nIPAddr=" + device.url("") +
                            "\r\nPage=index.htm\r\nHowOftenCrudeControl=1\r\n\r\n[Publish]\r\nPort=" +
                            std::to_string(port_) + "\r\nBind=127.0.0.1\r\n");
    p_.setProgram("bash");
    p_.setArguments({"-c", QString("ulimit -n %1 && exec \"$0\" --cycle-ms %2").arg(limit).arg(cycleMs),
                     QString::fromStdString(exe)});
    p_.setWorkingDirectory(QString::fromStdString(workDir_.path()));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p_.setProcessEnvironment(env);
    p_.start();
    p_.waitForStarted(30000);
  }
  ~TPublishingTavlo() {
    p_.terminate();
    if (!p_.waitForFinished(10000)) p_.kill();
    p_.waitForFinished(5000);
  }
  // Whether it answers a scrape within the time.
  bool Publishing(int withinMs = 30000) {
    const auto until = Clock::now() + std::chrono::milliseconds(withinMs);
    while (Clock::now() < until) {
      if (Scrape(port_, "127.0.0.1", 1000).status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  int Port() const { return port_; }
  std::string ErrorLog() const {
    return ReadAll(workDir_.file("ErrLgTavlo.txt")) + ReadAll(exeDir_.file("ErrLgTavlo.txt"));
  }
  bool Running() { return p_.state() == QProcess::Running && !p_.waitForFinished(100); }

private:
  TempDir exeDir_, workDir_;
  int port_;
  QProcess p_;
};

double Made(const TExposition& m) {
  return m.Value("tavlo_records_logged_total").value_or(-1) + m.Value("tavlo_records_pending").value_or(-1);
}

// Under `ulimit -n 400` the server has 100 places; 300 idle connections from
// 100 addresses, three each, are more than that, and come back at once when
// dropped. Held here for 5 s, past the 2 s a head may take (the 60 s of the
// same flood by hand are in tools/flood-publish.sh).
TEST(PublishFlood, ScrapesFromAnotherAddressAreAnsweredWithinASecondWhileManyAddressesHoldEveryPlace) {
  TLoopbackServer device(TLoopbackReply(TLoopbackServer::response(200, KPage)));
  TPublishingTavlo tavlo(device, 400, 300);
  ASSERT_TRUE(tavlo.Publishing());
  const TExposition before = ParseExposition(Scrape(tavlo.Port()).body);
  ASSERT_EQ(before.Value("tavlo_publish_connections_refused_total"), 0);

  THolder flood(tavlo.Port(), Spread(100, 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int scrapes = 0;
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    const TScrape s = Scrape(tavlo.Port(), "127.0.0.1", 3000);
    EXPECT_EQ(s.status, 200) << "scrape " << scrapes;
    EXPECT_LT(s.took.count(), 1000) << "scrape " << scrapes;
    ++scrapes;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Places were taken from the flood, not left to it.
  EXPECT_GT(flood.Reopened(), 300);
  flood.Stop();

  const TScrape last = Scrape(tavlo.Port());
  ASSERT_EQ(last.status, 200);
  const TExposition after = ParseExposition(last.body);
  EXPECT_GT(after.Value("tavlo_publish_connections_refused_total").value_or(0), 0);
  // The polling went on: every fetch of the flood's time succeeded and made a record.
  const double fetched = *after.Value("tavlo_fetches_total") - *before.Value("tavlo_fetches_total");
  EXPECT_GE(fetched, 10);
  EXPECT_EQ(after.Value("tavlo_fetch_failures_total"), before.Value("tavlo_fetch_failures_total"));
  EXPECT_GE(Made(after) - Made(before), fetched - 1);
  EXPECT_TRUE(tavlo.Running());
  // Said once, however long it lasted.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Occurrences(tavlo.ErrorLog(), "Publishing: More clients") > 0; }, 5000));
  EXPECT_EQ(Occurrences(tavlo.ErrorLog(), "Publishing: More clients"), 1) << tavlo.ErrorLog();
}

// A hard limit of 40 open files: the few places publishing gets are all held
// by a flood, and the cycle still has the descriptors for its fetches and
// files.
TEST(PublishFlood, EveryPlaceHeldUnderASmallDescriptorLimitLeavesThePollingItsFiles) {
  TLoopbackServer device(TLoopbackReply(TLoopbackServer::response(200, KPage)));
  TPublishingTavlo tavlo(device, 40, 100);
  ASSERT_TRUE(tavlo.Publishing());
  const TExposition before = ParseExposition(Scrape(tavlo.Port()).body);
  {
    THolder flood(tavlo.Port(), Spread(50, 2));
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  TScrape last;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (last = Scrape(tavlo.Port())).status == 200; }, 5000));
  const TExposition after = ParseExposition(last.body);
  const double fetched = *after.Value("tavlo_fetches_total") - *before.Value("tavlo_fetches_total");
  EXPECT_GE(fetched, 10);
  EXPECT_EQ(after.Value("tavlo_fetch_failures_total"), before.Value("tavlo_fetch_failures_total"));
  EXPECT_EQ(after.Value("tavlo_errors_total").value_or(0) - before.Value("tavlo_errors_total").value_or(0), 1)
      << "only the flood is said: " << tavlo.ErrorLog();
  EXPECT_GE(Made(after) - Made(before), fetched - 1);
  EXPECT_EQ(tavlo.ErrorLog().find("too many open files"), std::string::npos) << tavlo.ErrorLog();
}

}  // namespace
}  // namespace tavlo::test
