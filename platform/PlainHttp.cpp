#include "platform/PlainHttp.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tavlo {

namespace {

using TClock = std::chrono::steady_clock;

long MsSince(TClock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - t).count());
}

// The system's words for an error, as the rest of a log line words it.
std::string SystemReason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool DigitsOnly(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A path libcurl would send unchanged: printable ASCII only, and no "." or
// ".." segment, which it would take out.
bool SentAsWritten(const std::string& target) {
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  const std::string path = target.substr(0, target.find('?'));
  for (size_t at = path.find("/."); at != std::string::npos; at = path.find("/.", at + 1)) {
    const size_t after = at + 2;
    if (after == path.size() || path[after] == '/') return false;
    if (path[after] == '.' && (after + 1 == path.size() || path[after + 1] == '/')) return false;
  }
  return true;
}

}  // namespace

std::optional<TPlainRequest> PlainRequestFor(const std::string& url, const std::string& userAgent) {
  // "://" names a scheme only before the first "/" (a query may hold a URL).
  std::string rest = url;
  const size_t scheme = url.find("://");
  if (scheme != std::string::npos && url.find('/') > scheme) {
    if (scheme != 4) return std::nullopt;
    for (size_t i = 0; i < 4; ++i)
      if (Lower(url[i]) != "http"[i]) return std::nullopt;
    rest = url.substr(scheme + 3);
  }
  const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string authority = rest.substr(0, authorityEnd);
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;

  std::string host, port;
  bool v6 = false;
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    if (after == ":") return std::nullopt;
    v6 = true;
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (!DigitsOnly(port)) return std::nullopt;
    }
  }
  long portNumber = 80;
  if (!port.empty()) {
    if (!DigitsOnly(port) || port.size() > 5) return std::nullopt;
    portNumber = std::stol(port);
    if (portNumber < 1 || portNumber > 65535) return std::nullopt;
  }

  TPlainRequest request;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&request.address);
    // Only an address written the one way libcurl writes it back on "Host:".
    char back[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1 ||
        !::inet_ntop(AF_INET6, &a->sin6_addr, back, sizeof back) || host != back)
      return std::nullopt;
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(portNumber));
    request.addressSize = sizeof(sockaddr_in6);
    host = "[" + host + "]";
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&request.address);
    // Four plain decimal numbers; libcurl reads other forms of an address
    // ("127.1", "0x7f.0.0.1") and names itself.
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(portNumber));
    request.addressSize = sizeof(sockaddr_in);
  }

  // The path is all after the host, less a fragment, which never leaves the
  // client.
  std::string target = rest.substr(authorityEnd);
  target = target.substr(0, target.find('#'));
  if (target.empty() || target[0] != '/') target = "/" + target;
  if (!SentAsWritten(target)) return std::nullopt;

  // The request libcurl makes of these settings, byte for byte.
  request.bytes = "GET " + target + " HTTP/1.0\r\nHost: " + host +
                  (portNumber != 80 ? ":" + std::to_string(portNumber) : std::string()) +
                  "\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\nUser-Agent: " + userAgent + "\r\n\r\n";
  return request;
}

namespace {

// One GET on one non-blocking socket: what to wait for next, and what to do
// when it comes. Either driver below does the waiting.
class TPlainExchange {
public:
  TPlainExchange(const TPlainRequest& request, const std::atomic<bool>& abort, long stallLimitMs, long deadlineMs,
                 TPlainOutcome& out, TKeptConnection* kept)
      : request_(request), abort_(abort), stallLimitMs_(stallLimitMs), deadlineMs_(deadlineMs), out_(out),
        start_(TClock::now()), lastByte_(start_) {
    if (kept) fd_ = kept->Take(request.address, request.addressSize);
    if (fd_ >= 0 && StillOpen(fd_)) {
      ++attempt_;
      reused_ = true;
      keptWaitMs_ = std::min(std::max(1000L, 3 * kept->AnswerMs()), stallLimitMs_ / 2);
      Connected();
      return;
    }
    Open();
  }
  ~TPlainExchange() {
    if (fd_ >= 0) ::close(fd_);
  }
  TPlainExchange(const TPlainExchange&) = delete;
  TPlainExchange& operator=(const TPlainExchange&) = delete;

  int Fd() const { return fd_; }
  // Counts the connections this exchange has opened or taken: a driver
  // watching the socket starts watching afresh when it changes.
  int Attempt() const { return attempt_; }
  bool Done() const { return done_; }
  // The connection, for keeping, once the exchange no longer needs it.
  int Release() { return std::exchange(fd_, -1); }
  // Waiting for the connection or room to send, rather than for bytes.
  bool WantsToWrite() const { return !connected_ || sent_ < request_.bytes.size(); }

  // The socket is ready the way WantsToWrite says.
  // revents: what poll said of the socket, when it did (0: not known).
  void Ready(short revents = 0) {
    if (done_) return;
    if (!connected_) {
      // Writable with no error is connected (what SO_ERROR would say, one
      // system call less); an error is read from the socket.
      if (revents == POLLOUT) {
        Connected();
        return;
      }
      int err = 0;
      socklen_t size = sizeof err;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
      if (err == EINPROGRESS || err == EALREADY) return;
      if (err != 0) {
        Fail(SystemReason(err));
        return;
      }
      Connected();
      return;
    }
    if (sent_ < request_.bytes.size()) {
      Send();
      return;
    }
    Receive();
  }

  // Ends the exchange when a limit has passed or an abort came; true when it
  // is over either way.
  bool CheckLimits() {
    if (done_) return true;
    if (abort_.load())
      Stop(TPlainStop::Abort);
    else if (MsSince(start_) >= deadlineMs_)
      Stop(TPlainStop::Deadline);
    else if (KeptSilent()) {
      silentKept_ = true;
      RetryFresh(0);
    } else if (MsSince(lastByte_) >= stallLimitMs_)
      Stop(TPlainStop::Stall);
    return done_;
  }

  // A kept connection went unanswered and the GET went over a new one.
  bool SilentKept() const { return silentKept_; }
  // From the end of the request to the first byte of the answer.
  long AnswerMs() const { return answerMs_; }

  void Abandon() { Stop(TPlainStop::Abort); }

  // How long to wait at most before a limit falls due.
  long WaitMs() const {
    long ms = std::min(deadlineMs_ - MsSince(start_), stallLimitMs_ - MsSince(lastByte_)) + 1;
    if (AwaitingKeptAnswer()) ms = std::min(ms, keptWaitMs_ - MsSince(sentAt_) + 1);
    return std::max(ms, 1L);
  }

private:
  // The request went out whole over a kept connection, and nothing has
  // come back yet.
  bool AwaitingKeptAnswer() const {
    return reused_ && sent_ == request_.bytes.size() && !out_.reader.AnyByte();
  }
  bool KeptSilent() const { return AwaitingKeptAnswer() && MsSince(sentAt_) >= keptWaitMs_; }

  // An idle connection the device has closed, reset or sent something on
  // since the last answer is not asked again: what came would be taken for
  // the answer.
  static bool StillOpen(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  void Open() {
    if (fd_ >= 0) ::close(fd_);
    ++attempt_;
    connected_ = false;
    sent_ = 0;
    fd_ = ::socket(request_.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      Fail("socket: " + SystemReason(errno));
      return;
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&request_.address), request_.addressSize) == 0) {
      Connected();
    } else if (errno != EINPROGRESS) {
      Fail(SystemReason(errno));
    }
  }

  // A kept connection that the device closed while it was idle ends before
  // any byte of the answer; the request goes again over a new one, once. A
  // connection that failed after a byte came fails the GET as always.
  bool RetryFresh(int err) {
    if (!reused_ || out_.reader.AnyByte() || !(err == 0 || err == ECONNRESET || err == EPIPE)) return false;
    reused_ = false;
    Open();
    return true;
  }

  void Connected() {
    connected_ = true;
    lastByte_ = TClock::now();
    Send();
  }
  void Send() {
    while (sent_ < request_.bytes.size()) {
      const ssize_t n = ::send(fd_, request_.bytes.data() + sent_, request_.bytes.size() - sent_, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) {
        if (!RetryFresh(errno)) Fail("send failure: " + SystemReason(errno));
        return;
      }
      sent_ += static_cast<size_t>(n);
    }
    sentAt_ = TClock::now();
  }
  void Receive() {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) {
        if (!RetryFresh(errno)) Fail("recv failure: " + SystemReason(errno));
        return;
      }
      if (n == 0 && RetryFresh(0)) return;
      lastByte_ = TClock::now();
      if (!out_.reader.AnyByte()) answerMs_ = MsSince(sentAt_);
      const auto state = n == 0 ? out_.reader.Closed() : out_.reader.Feed(buffer, static_cast<size_t>(n));
      if (state != THttpResponseReader::TState::More) {
        done_ = true;
        return;
      }
    }
  }
  void Fail(std::string why) {
    out_.connectionError = std::move(why);
    done_ = true;
  }
  void Stop(TPlainStop why) {
    out_.stop = why;
    done_ = true;
  }

  const TPlainRequest& request_;
  const std::atomic<bool>& abort_;
  const long stallLimitMs_, deadlineMs_;
  TPlainOutcome& out_;
  const TClock::time_point start_;
  // The stall clock runs from the start: a connection the device never
  // accepts waits for it as much as its silence does.
  TClock::time_point lastByte_;
  int fd_ = -1;
  int attempt_ = 0;
  bool reused_ = false;  // fd_ is a kept connection, not yet proven by an answer
  bool silentKept_ = false;
  long keptWaitMs_ = 0;  // how long a kept connection may leave the request unanswered
  long answerMs_ = 0;
  TClock::time_point sentAt_;  // when the request had gone out whole
  bool connected_ = false;
  bool done_ = false;
  size_t sent_ = 0;
};

// The descriptor an abort from another thread writes to, one per thread and
// kept: made and closed at every poll, it would cost two system calls more.
struct TThreadWake {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~TThreadWake() {
    if (fd >= 0) ::close(fd);
  }
};

void RunBlocking(TPlainExchange& exchange, const std::atomic<bool>& abort, TPlainWake wake) {
  thread_local TThreadWake threadWake;
  const int wakeFd = threadWake.fd;
  if (wake.mutex && wake.fd) {
    std::lock_guard lock(*wake.mutex);
    *wake.fd = wakeFd;
  }
  while (!exchange.CheckLimits()) {
    pollfd fds[3] = {{exchange.Fd(), static_cast<short>(exchange.WantsToWrite() ? POLLOUT : POLLIN), 0},
                     {wake.stopFd, POLLIN, 0},
                     {wakeFd, POLLIN, 0}};
    const int n = ::poll(fds, wakeFd >= 0 ? 3 : 2, static_cast<int>(std::min(exchange.WaitMs(), 1000L * 1000)));
    if (n > 0 && fds[1].revents != 0) {
      exchange.Abandon();
      break;
    }
    if (n > 0 && fds[0].revents != 0) exchange.Ready(fds[0].revents);
    if (exchange.Done()) break;
  }
  if (wake.mutex && wake.fd) {
    std::lock_guard lock(*wake.mutex);
    *wake.fd = -1;
  }
  // An abort writes only after it is set, and under the lock just taken: a
  // wake-up left for the next transfer of this thread is drained here.
  if (abort.load() && wakeFd >= 0) {
    uint64_t count = 0;
    while (::read(wakeFd, &count, sizeof count) > 0) {
    }
  }
}

// The thread's event loop goes on handling events while the device answers;
// an abort made from one of them is seen as soon as that event is handled.
void RunOnEventLoop(TPlainExchange& exchange) {
  if (exchange.Done()) return;
  std::unique_ptr<QSocketNotifier> read, write;
  int watched = -1;
  auto watch = [&] {
    const bool toWrite = exchange.WantsToWrite();
    write->setEnabled(toWrite);
    read->setEnabled(!toWrite);
  };
  auto ready = [&] {
    exchange.Ready();
    // A connection made again is watched afresh from the loop below: a
    // notifier is not destroyed while it is telling.
    if (!exchange.Done() && exchange.Attempt() == watched) {
      watch();
    } else {
      read->setEnabled(false);
      write->setEnabled(false);
    }
  };
  QTimer limit;
  limit.setSingleShot(true);
  while (!exchange.CheckLimits()) {
    if (exchange.Attempt() != watched) {
      read.reset();
      write.reset();
      read = std::make_unique<QSocketNotifier>(static_cast<qintptr>(exchange.Fd()), QSocketNotifier::Read);
      write = std::make_unique<QSocketNotifier>(static_cast<qintptr>(exchange.Fd()), QSocketNotifier::Write);
      QObject::connect(read.get(), &QSocketNotifier::activated, ready);
      QObject::connect(write.get(), &QSocketNotifier::activated, ready);
      watched = exchange.Attempt();
      watch();
    }
    limit.start(static_cast<int>(std::min(exchange.WaitMs(), 1000L * 1000)));
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  if (read) read->setEnabled(false);
  if (write) write->setEnabled(false);
}

}  // namespace

void TKeptConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int TKeptConnection::Take(const sockaddr_storage& address, socklen_t size) {
  if (fd_ >= 0 && (size != size_ || std::memcmp(&address, &address_, size) != 0)) Close();
  // Past the time the device said it keeps it, it has closed it or is about
  // to: a request sent then would cross its close.
  if (fd_ >= 0 && idleLimitMs_ >= 0 && MsSince(keptAt_) >= idleLimitMs_) Close();
  return std::exchange(fd_, -1);
}

void TKeptConnection::Keep(int fd, const sockaddr_storage& address, socklen_t size, long answerMs,
                           long idleLimitMs) {
  Close();
  if (refused_) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  address_ = address;
  size_ = size;
  answerMs_ = answerMs;
  idleLimitMs_ = idleLimitMs;
  keptAt_ = TClock::now();
}

TPlainOutcome PlainGet(const TPlainRequest& request, const std::atomic<bool>& abort, long stallLimitMs,
                       long deadlineMs, bool onEventLoop, TPlainWake wake, TKeptConnection* kept) {
  TPlainOutcome out;
  // An aborted client makes no further transfer: not even a connection.
  if (abort.load()) {
    out.stop = TPlainStop::Abort;
    if (kept) kept->Close();
    return out;
  }
  TPlainExchange exchange(request, abort, stallLimitMs, deadlineMs, out, kept);
  if (onEventLoop && QCoreApplication::instance())
    RunOnEventLoop(exchange);
  else
    RunBlocking(exchange, abort, wake);
  // Kept only after an answer that ended where its head said and allowed
  // another; after anything else (a fault, a limit, an abort) the
  // connection's state is not known, and it closes.
  if (kept && exchange.SilentKept()) kept->Refuse();
  if (kept && out.stop == TPlainStop::None && out.connectionError.empty() && out.reader.KeepsConnection()) {
    // A second short of what the device said, or half of it when it said
    // one second or less.
    const long seconds = out.reader.KeepAliveSeconds();
    const long idleLimitMs = seconds < 0 ? -1 : seconds * 1000 - std::min(1000L, seconds * 500);
    kept->Keep(exchange.Release(), request.address, request.addressSize, exchange.AnswerMs(), idleLimitMs);
  }
  return out;
}

}  // namespace tavlo
