// The built program as a service sees it: what it tells the service manager
// through NOTIFY_SOCKET, and what a service's journal (its stderr) holds.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

using tavlo::ReadFileBytes;
using tavlo::WriteFileAtomically;
using tavlo::test::TempDir;
using tavlo::test::TLoopbackReply;
using tavlo::test::TLoopbackServer;

namespace {

std::string Page() {
  return "<html>\r\n<head>\r\n<title>Device</title>\r\n</head>\r\n<!--NeXtLiNe4QRXdf001-->\r\n"
         "ABCD0123-22157,021.47,065.20\r\n</html>\r\n";
}

// A headless Tavlo in folders of its own, started as a service would start
// it: no display, no session (no XDG_RUNTIME_DIR).
struct THeadlessRun {
  THeadlessRun(const std::string& host, int cycleMs, const std::string& notifySocket = "") {
    WriteFileAtomically(dir.file("Tavloini.txt"), "[MainElements]\r\nIPAddr=" + host + "\r\nPage=index.htm\r\n");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR", "NOTIFY_SOCKET"})
      env.remove(v);
    if (!notifySocket.empty()) env.insert("NOTIFY_SOCKET", QString::fromStdString(notifySocket));
    p.setProcessEnvironment(env);
    p.setProgram(TAVLO_EXE_PATH);
    p.setArguments({"--headless", "--cycle-ms", QString::number(cycleMs), "--dir", QString::fromStdString(dir.path() + "w"),
                    "--settings", QString::fromStdString(dir.file("Tavloini.txt"))});
    p.start();
  }
  ~THeadlessRun() {
    if (p.state() != QProcess::NotRunning) {
      p.kill();
      p.waitForFinished();
    }
  }
  // Ends it as a service stop does; its exit code, -1 for a crash.
  int Stop() {
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    if (!p.waitForFinished(10000)) return -2;
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }
  std::string WorkFile(const std::string& name) const { return dir.path() + "w/" + name; }
  TempDir dir;
  QProcess p;
};

bool WaitFor(const std::function<bool()>& done, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QTest::qWait(10);
  }
  return true;
}

std::vector<std::string> LinesOf(const std::string& text, const std::string& end) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t e; (e = text.find(end, start)) != std::string::npos; start = e + end.size())
    out.push_back(text.substr(start, e - start));
  return out;
}

// The socket a service manager listens on, as systemd makes it: a datagram
// socket whose path the service finds in NOTIFY_SOCKET.
class TNotifySocket {
public:
  explicit TNotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TNotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Bound() const { return bound_; }
  // Every datagram that has come, oldest first, taken from the socket.
  const std::vector<std::string>& Take() {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;) got_.emplace_back(buf, static_cast<size_t>(n));
    return got_;
  }
  size_t Count(const std::string& assignment) {
    size_t n = 0;
    for (const std::string& m : Take())
      for (const std::string& line : LinesOf(m + "\n", "\n"))
        if (line == assignment) ++n;
    return n;
  }

private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> got_;
};

}  // namespace

// READY=1 once the first cycle has run, WATCHDOG=1 after every cycle, a
// status line with the last reading, and STOPPING=1 when a stop begins;
// nothing after it.
TEST(Service, TellsTheServiceManagerItIsReadyAliveAndStopping) {
  std::atomic<int> served{0};
  TLoopbackServer device([&](const std::string&) {
    ++served;
    return TLoopbackReply(TLoopbackServer::response(200, Page()));
  });
  TempDir sockets;
  TNotifySocket manager(sockets.file("notify"));
  ASSERT_TRUE(manager.Bound());
  THeadlessRun run(device.url(""), 100, sockets.file("notify"));
  ASSERT_TRUE(run.p.waitForStarted(30000));

  ASSERT_TRUE(WaitFor([&] { return !manager.Take().empty(); })) << run.p.readAllStandardError().toStdString();
  const std::string first = manager.Take().front();
  EXPECT_EQ(first.rfind("READY=1\nWATCHDOG=1\n", 0), 0u) << first;
  EXPECT_GE(served.load(), 1) << "ready only once a cycle has run";
  EXPECT_NE(first.find("STATUS=Last reading 20"), std::string::npos) << first;
  EXPECT_NE(first.find("; 0 of 1 fetches failed"), std::string::npos) << first;

  ASSERT_TRUE(WaitFor([&] { return manager.Count("WATCHDOG=1") >= 10; }));
  EXPECT_EQ(manager.Count("STOPPING=1"), 0u);

  EXPECT_EQ(run.Stop(), 0);
  ASSERT_TRUE(WaitFor([&] { return manager.Count("STOPPING=1") == 1; }, 2000));
  QTest::qWait(200);
  const std::vector<std::string> all = manager.Take();
  EXPECT_EQ(all.back(), "STOPPING=1");
  EXPECT_EQ(manager.Count("READY=1"), 1u);
  // A ping a cycle, and a fetch a cycle at this speed; a cycle the stop
  // cut short may go without its ping.
  const int pings = static_cast<int>(manager.Count("WATCHDOG=1"));
  EXPECT_LE(pings, served.load());
  EXPECT_GE(pings, served.load() - 1);
  EXPECT_EQ(manager.Count("STOPPING=1"), 1u);
}

// What a service's journal shows: a device that answers 404 and is then
// unplugged is a line for each trouble and a count of its repeats, each
// with its kind's word; the same lines as the error log, without the
// developer's prefix and without Qt's own start-up notes.
TEST(Service, StderrSaysEachTroubleOnceWithItsWordLikeTheErrorLog) {
  auto device = std::make_unique<TLoopbackServer>(TLoopbackReply(TLoopbackServer::response(404, "")));
  const std::string host = device->url("");
  THeadlessRun run(host, 30);
  ASSERT_TRUE(run.p.waitForStarted(30000));
  ASSERT_TRUE(WaitFor([&] { return device->requests().size() >= 20; }));
  device.reset();  // unplugged: the connection is refused from now on
  QTest::qWait(600);
  EXPECT_EQ(run.Stop(), 0);

  const std::string err = run.p.readAllStandardError().toStdString();
  const std::vector<std::string> said = LinesOf(err, "\n");
  ASSERT_GE(said.size(), 4u) << err;
  const std::string url = host + "/index.htm";
  // Each way of failing is a kind of its own; both are counted out at the stop.
  EXPECT_EQ(said[0], "tavlo: error: Could not fetch " + url + ": status 404");
  EXPECT_EQ(said[1], "tavlo: error: Could not fetch " + url + ": connection refused");
  EXPECT_EQ(said[2].rfind("tavlo: error: same again ", 0), 0u) << said[2];
  EXPECT_NE(said[2].find(": status 404"), std::string::npos) << said[2];
  EXPECT_EQ(said[3].rfind("tavlo: error: same again ", 0), 0u) << said[3];
  for (const std::string& line : said) {
    EXPECT_EQ(line.rfind("tavlo: ", 0), 0u) << line;
    EXPECT_EQ(line.find("debug-"), std::string::npos) << line;
  }
  EXPECT_EQ(err.find("XDG_RUNTIME_DIR"), std::string::npos) << err;

  // Line for line what the error log holds, with a word for the time.
  std::vector<std::string> logged;
  for (const std::string& line : LinesOf(ReadFileBytes(run.WorkFile("ErrLgTavlo.txt")), "\r\n"))
    logged.push_back("tavlo: error: " + line.substr(20));
  EXPECT_EQ(said, logged);
}

// Bytes a device puts in its response head reach the error log only as
// visible text: a forged line and a terminal's escape sequence stay inside
// the one line that quotes them.
TEST(Service, DeviceTextInTheErrorLogCannotForgeALine) {
  TLoopbackServer device(TLoopbackReply(std::string("HTTP/1.0 200 OK\r\n"
                                                    "Transfer-Encoding: 1\r2026-01-01 FORGED LINE \x1b[31m\r\n"
                                                    "\r\n"
                                                    "x")));
  THeadlessRun run(device.url(""), 50);
  ASSERT_TRUE(run.p.waitForStarted(30000));
  ASSERT_TRUE(WaitFor([&] { return device.requests().size() >= 2; }));
  EXPECT_EQ(run.Stop(), 0);

  const std::string log = ReadFileBytes(run.WorkFile("ErrLgTavlo.txt"));
  const std::vector<std::string> lines = LinesOf(log, "\r\n");
  ASSERT_GE(lines.size(), 1u) << log;
  EXPECT_NE(lines[0].find("1\\r2026-01-01 FORGED LINE \\x1b[31m"), std::string::npos) << lines[0];
  EXPECT_EQ(std::count(log.begin(), log.end(), '\r'), static_cast<long>(lines.size())) << "no CR but the line ends";
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  for (const std::string& line : lines) EXPECT_EQ(line.find("FORGED"), line.rfind("FORGED")) << line;
  const std::string err = run.p.readAllStandardError().toStdString();
  EXPECT_EQ(err.find('\r'), std::string::npos);
  EXPECT_EQ(err.find('\x1b'), std::string::npos);
  EXPECT_NE(err.find("FORGED LINE \\x1b[31m"), std::string::npos) << err;
}
