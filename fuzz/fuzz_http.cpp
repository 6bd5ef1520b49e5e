// The HTTP client against a loopback server that answers with any bytes and
// then closes: nothing crashes, what the client calls a complete answer holds
// no more body than the server sent, and both of its paths (its own client
// for the address, libcurl for the name "localhost") come to the same
// outcome: the same status, body and reason.
#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/TestSeams.h"
#include "platform/HttpClient.h"

namespace {
std::mutex gMutex;
std::string gReply;
int gPort = 0;

void Serve(int listener) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    // The request head, up to its empty line.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::string reply;
    {
      std::lock_guard lock(gMutex);
      reply = gReply;
    }
    for (size_t done = 0; done < reply.size();) {
      const ssize_t n = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  gPort = ntohs(addr.sin_port);
  std::thread(Serve, listener).detach();
  // The server always closes; a stall would only slow the run.
  tavlo::SetHttpStallLimitMsForTests(2000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::lock_guard lock(gMutex);
    gReply.assign(reinterpret_cast<const char*>(data), size);
  }
  tavlo::THttpClient own, curl;
  own.HTTPMethod("GET", "127.0.0.1:" + std::to_string(gPort) + "/index.htm");
  curl.HTTPMethod("GET", "localhost:" + std::to_string(gPort) + "/index.htm");
  for (const tavlo::THttpClient* client : {&own, &curl}) {
    const int status = client->ResultCode();
    if (status < 0 || status > 999) std::abort();
    if (client->Complete() && client->Document().size() > size) std::abort();
  }
  if (own.Complete() != curl.Complete() || own.ResultCode() != curl.ResultCode() ||
      own.Document() != curl.Document() || own.ErrorText() != curl.ErrorText())
    std::abort();
  return 0;
}
