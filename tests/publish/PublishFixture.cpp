/*
 * Plays a client against the published endpoints and reads from /proc which TCP sockets this
 * process holds. A request goes from Get through Exchange to ExchangeWith, which runs the blocking
 * Converse on a worker thread while the calling thread keeps its event loop turning, then hands
 * the raw bytes to Parse. The server lives on that calling thread, so a blocking client there
 * would wait for an answer nobody could send. The listening and connection queries are filters
 * over one snapshot taken by SocketsOfThisProcess.
 */
#include "PublishFixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

namespace tavlo::test {

// A colon in the address selects IPv6, and `from` is then ignored. The caller owns the descriptor
// and must close it.
int ConnectTo(const std::string& address, int port, bool blocking, const std::string& from) {
  sockaddr_storage to{};
  socklen_t len = 0;
  const bool v6 = address.find(':') != std::string::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  if (!from.empty() && !v6) {
    // The source port stays 0, so the kernel picks a free one and many connections can share one
    // source address.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &source.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  }
  // A non-blocking connect reports EINPROGRESS while it is under way, so the descriptor returned
  // may not be connected yet.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

std::string Converse(const std::string& address, int port, const std::string& request, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const int fd = ConnectTo(address, port, true);
  if (fd < 0) return std::string();
  std::string got;
  {
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      // A server may answer and close before taking the whole request; MSG_NOSIGNAL turns that
      // into an error instead of a fatal signal, and whatever it sent is still read below.
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Short waits of 20 ms let the loop look at the deadline even when the server stays silent.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// Without a complete head that starts with HTTP/, only raw is filled and status stays 0, so a
// refused connection and a cut answer both show as status 0.
THttpReply Parse(std::string raw) {
  THttpReply r;
  r.raw = std::move(raw);
  const size_t end = r.raw.find("\r\n\r\n");
  if (end == std::string::npos || r.raw.compare(0, 5, "HTTP/") != 0) return r;
  std::istringstream head(r.raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the text after the first space is "200 OK", and atoi stops at the next
  // space, giving 200.
  r.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    r.headers[name] = value;
  }
  r.body = r.raw.substr(end + 4);
  return r;
}

}  // namespace

THttpReply Exchange(int port, const std::string& request, int timeoutMs) {
  return ExchangeWith("127.0.0.1", port, request, timeoutMs);
}

THttpReply ExchangeWith(const std::string& address, int port, const std::string& request, int timeoutMs) {
  auto reply = std::async(std::launch::async, Converse, address, port, request, timeoutMs);
  // The extra second lets Converse reach its own deadline first; get() blocks without running
  // events if the worker is still busy.
  PumpUntil([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, timeoutMs + 1000);
  return Parse(reply.get());
}

THttpReply Get(int port, const std::string& path, const std::string& method) {
  return Exchange(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n");
}

std::vector<TSocketEntry> SocketsOfThisProcess() {
  // Socket inodes this process holds...
  std::set<std::string> inodes;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[256];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string t(target, static_cast<size_t>(n));
      // The link reads like "socket:[12345]", 14 characters, so dropping 8 in front and the
      // bracket at the end leaves the 5 digits.
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  // ...as the kernel's tables list them. The tables write an address as
  // 32-bit words in the machine's order.
  std::vector<TSocketEntry> found;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (!inodes.count(inode)) continue;
      const std::string hex = local.substr(0, local.find(':'));
      TSocketEntry entry;
      entry.port = static_cast<int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
      // 0A is the kernel's code for the listening state.
      entry.listening = st == "0A";
      unsigned char bytes[16] = {};
      for (size_t w = 0; w < hex.size() / 8; ++w) {
        // On a little-endian machine 0100007F becomes the bytes 7F 00 00 01, which is 127.0.0.1.
        // An IPv6 address is four such words and fills the 16 bytes.
        const uint32_t word = static_cast<uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
        std::memcpy(bytes + w * 4, &word, 4);
      }
      char text[INET6_ADDRSTRLEN] = {};
      if (hex.size() == 8) {
        ::inet_ntop(AF_INET, bytes, text, sizeof text);
        entry.local = std::string(text) + ":" + std::to_string(entry.port);
      } else {
        ::inet_ntop(AF_INET6, bytes, text, sizeof text);
        entry.local = "[" + std::string(text) + "]:" + std::to_string(entry.port);
      }
      found.push_back(entry);
    }
  }
  return found;
}

std::set<std::string> ListeningAddressesOfThisProcess() {
  std::set<std::string> found;
  for (const TSocketEntry& e : SocketsOfThisProcess())
    if (e.listening) found.insert(e.local);
  return found;
}

std::set<int> ListeningPortsOfThisProcess() {
  std::set<int> ports;
  for (const TSocketEntry& e : SocketsOfThisProcess())
    if (e.listening) ports.insert(e.port);
  return ports;
}

// A test client in this same process has its own port as local end, so only the server's side of
// each connection counts.
int ConnectionsHeldOn(int port) {
  int held = 0;
  for (const TSocketEntry& e : SocketsOfThisProcess())
    if (!e.listening && e.port == port) ++held;
  return held;
}

}  // namespace tavlo::test
