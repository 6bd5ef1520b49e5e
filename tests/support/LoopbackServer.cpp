#include "support/LoopbackServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <memory>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tavlo::test {

namespace {

// How long a connection thread waits for a request head before giving up, and
// how often blocked waits look at the stop flag.
constexpr int KRequestWaitMs = 10000;
constexpr int KTickMs = 20;

// Listens on the port, or on a free one when it is 0, and tells which.
int listenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Waits up to ms for the descriptor to become readable.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// One connection, plain or over TLS.
class TConnection {
public:
  TConnection(int fd, SSL_CTX* tls) : fd_(fd) {
    if (!tls) return;
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd);
    // A client that never finishes the handshake is not waited for long.
    timeval wait{KRequestWaitMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ok_ = SSL_accept(ssl_) == 1;
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  }
  ~TConnection() {
    if (ssl_) SSL_free(ssl_);
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  bool ok() const { return ok_; }
  bool readable(int ms) { return (ssl_ && SSL_pending(ssl_) > 0) || tavlo::test::readable(fd_, ms); }
  // What came, 0 at the end, less on an error.
  ssize_t receive(char* buf, size_t size) {
    if (!ssl_) return ::recv(fd_, buf, size, 0);
    return SSL_read(ssl_, buf, static_cast<int>(size));
  }
  bool sendAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                       : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && !ssl_ && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void closeOrderly() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
};

}  // namespace

TLoopbackServer::TLoopbackServer(TLoopbackReply reply, int port)
    : TLoopbackServer(TResponder{}, port) {
  setReply(std::move(reply));
}

TLoopbackServer::TLoopbackServer(TResponder responder, int port)
    : port_(port), responder_(std::move(responder)) {
  listenFd_ = listenOnLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TLoopbackServer::TLoopbackServer(TLoopbackReply reply, const TLoopbackTls& tls) {
  setReply(std::move(reply));
  tls_ = SSL_CTX_new(TLS_server_method());
  if (!tls_ || SSL_CTX_use_certificate_chain_file(tls_, tls.certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_, tls.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(tls_);
    throw std::runtime_error("cannot load " + tls.certFile);
  }
  listenFd_ = listenOnLoopback(port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TLoopbackServer::~TLoopbackServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has stopped, so no worker is being added any more.
  for (auto& w : workers_) w.join();
  ::close(listenFd_);
  SSL_CTX_free(tls_);
}

std::string TLoopbackServer::url(const std::string& path) const {
  return "127.0.0.1:" + std::to_string(port_) + path;
}

void TLoopbackServer::setReply(TLoopbackReply reply) {
  std::lock_guard lock(mutex_);
  responder_ = [reply = std::move(reply)](const std::string&) { return reply; };
}

TLoopbackServer::TResponder TLoopbackServer::inTurn(std::vector<TLoopbackReply> replies) {
  auto next = std::make_shared<std::atomic<size_t>>(0);
  return [replies = std::move(replies), next](const std::string&) {
    const size_t at = next->fetch_add(1);
    return replies.empty() ? TLoopbackReply{} : replies[std::min(at, replies.size() - 1)];
  };
}

std::vector<std::string> TLoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::string TLoopbackServer::response(int status, const std::string& body,
                                      const std::string& extraHeaders) {
  return "HTTP/1.0 " + std::to_string(status) + " Status\r\nContent-Type: text/html\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
}

int TLoopbackServer::unusedPort() {
  int port = 0;
  ::close(listenOnLoopback(port));
  return port;
}

void TLoopbackServer::acceptLoop() {
  // A write to a client that has gone (a TLS write cannot say MSG_NOSIGNAL)
  // fails with EPIPE in this server's threads instead of signalling the
  // whole test program; the threads started here inherit the mask, and the
  // program under test is not touched.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!stopping_) {
    if (!readable(listenFd_, KTickMs)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    ++open_;
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
      --open_;
    });
  }
}

namespace {

// The next request head on the connection, waiting at most waitMs (< 0:
// until the client leaves or the server stops); empty when none came.
std::string readRequest(TConnection& connection, int waitMs, const std::atomic<bool>& stopping, bool plain) {
  std::string request;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs < 0 ? 0 : waitMs);
  while (connection.ok() && request.find("\r\n\r\n") == std::string::npos && !stopping &&
         (waitMs < 0 || std::chrono::steady_clock::now() < deadline)) {
    if (!connection.readable(KTickMs)) continue;
    char buf[4096];
    ssize_t n = connection.receive(buf, sizeof buf);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
    // A TLS handshake where a request was expected: answered at once, as an
    // http-only device answers what it cannot read.
    if (plain && request.rfind("\x16\x03", 0) == 0) break;
  }
  return request;
}

}  // namespace

void TLoopbackServer::serve(int fd) {
  TConnection connection(fd, tls_);
  TLoopbackReply reply;
  for (int answered = 0;; ++answered) {
    // The first request is waited for a while; the next ones on a kept
    // connection as long as the last reply said.
    const int waitMs = answered == 0 ? KRequestWaitMs : (reply.idleCloseMs > 0 ? reply.idleCloseMs : -1);
    std::string request = readRequest(connection, waitMs, stopping_, !tls_);
    if (answered > 0 && request.empty()) {
      if (reply.idleReset) {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      } else {
        connection.closeOrderly();
      }
      return;
    }
    TResponder responder;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      responder = responder_;
    }
    reply = responder ? responder(request) : TLoopbackReply{};

    for (size_t i = 0; connection.ok() && i < reply.pieces.size() && !stopping_; ++i) {
      if (i > 0 && reply.pauseMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.pauseMs));
      if (!connection.sendAll(reply.pieces[i])) return;
    }
    while (connection.ok() && reply.repeatLast && !reply.pieces.empty() && !stopping_)
      if (!connection.sendAll(reply.pieces.back())) return;

    switch (reply.end) {
      case TLoopbackReply::TEnd::KeepOpen:
        if (reply.closeAfter == 0 || answered + 1 < reply.closeAfter) continue;
        connection.closeOrderly();
        return;
      case TLoopbackReply::TEnd::Close:
        connection.closeOrderly();
        return;
      case TLoopbackReply::TEnd::Reset: {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return;
      }
      case TLoopbackReply::TEnd::Hold:
        // Until the client hangs up (readable with nothing to read) or the
        // server goes away.
        while (!stopping_) {
          if (!readable(fd, KTickMs)) continue;
          char buf[256];
          if (connection.receive(buf, sizeof buf) <= 0) break;
        }
        return;
    }
  }
}

}  // namespace tavlo::test
