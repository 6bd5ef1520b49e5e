#include "support/LoopbackServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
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

bool sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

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

TLoopbackServer::~TLoopbackServer() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has stopped, so no worker is being added any more.
  for (auto& w : workers_) w.join();
  ::close(listenFd_);
}

std::string TLoopbackServer::url(const std::string& path) const {
  return "127.0.0.1:" + std::to_string(port_) + path;
}

void TLoopbackServer::setReply(TLoopbackReply reply) {
  std::lock_guard lock(mutex_);
  responder_ = [reply = std::move(reply)](const std::string&) { return reply; };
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
  while (!stopping_) {
    if (!readable(listenFd_, KTickMs)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void TLoopbackServer::serve(int fd) {
  std::string request;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KRequestWaitMs);
  while (request.find("\r\n\r\n") == std::string::npos && !stopping_ &&
         std::chrono::steady_clock::now() < deadline) {
    if (!readable(fd, KTickMs)) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  TResponder responder;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    responder = responder_;
  }
  TLoopbackReply reply = responder ? responder(request) : TLoopbackReply{};

  for (size_t i = 0; i < reply.pieces.size() && !stopping_; ++i) {
    if (i > 0 && reply.pauseMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(reply.pauseMs));
    if (!sendAll(fd, reply.pieces[i])) return;
  }

  switch (reply.end) {
    case TLoopbackReply::TEnd::Close:
      ::shutdown(fd, SHUT_WR);
      break;
    case TLoopbackReply::TEnd::Reset: {
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      break;
    }
    case TLoopbackReply::TEnd::Hold:
      // Until the client hangs up (readable with nothing to read) or the
      // server goes away.
      while (!stopping_) {
        if (!readable(fd, KTickMs)) continue;
        char buf[256];
        if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
      }
      break;
  }
}

}  // namespace tavlo::test
