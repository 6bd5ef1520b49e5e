#pragma once
// THttpClient's own path for the common case: a plain http GET of a device
// addressed by its IP address, with no sign-in, token or header of the
// user's. It sends the same bytes
// libcurl would and reads the answer with THttpResponseReader, on one
// non-blocking socket, either blocking the calling thread or driven from its
// event loop. It costs a fraction of what a libcurl transfer costs a program
// that wakes every few seconds (measured: about 0.3 ms of CPU less per poll,
// most of it libcurl's code and data brought back into the caches each
// time). Anything else (a name to look up, https, a sign-in, a token or
// header) goes to libcurl.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>

#include "platform/HttpResponseReader.h"

namespace tavlo {

struct TPlainRequest {
  sockaddr_storage address{};
  socklen_t addressSize = 0;
  std::string bytes;  // the request, exactly as it goes out
};

// The URL (after the browser-like fixes THttpClient makes) as such a
// request, or nothing when it needs more than this path does: a host that is
// a name or not written plainly, a scheme other than http, a user in the URL,
// dot segments or bytes a request line may not hold in the path.
std::optional<TPlainRequest> PlainRequestFor(const std::string& url, const std::string& userAgent);

enum class TPlainStop { None, Abort, Stall, Deadline };

struct TPlainOutcome {
  THttpResponseReader reader;
  TPlainStop stop = TPlainStop::None;
  // Why the connection failed, in the system's words ("connection refused",
  // "recv failure: connection reset by peer"); empty when it did not.
  std::string connectionError;
};

// The connection of one client kept open between its GETs while the device
// allows it (see THttpResponseReader::KeepsConnection), so that a poll does
// not pay for a new TCP connection each time. It holds at most one idle
// descriptor (not inherited by commands the program starts), closed when a
// GET goes elsewhere, when the connection is no longer fit and at the end.
// One thread at a time.
class TKeptConnection {
public:
  TKeptConnection() = default;
  ~TKeptConnection() { Close(); }
  TKeptConnection(const TKeptConnection&) = delete;
  TKeptConnection& operator=(const TKeptConnection&) = delete;

  void Close();
  bool Holds() const { return fd_ >= 0; }
  // The kept descriptor when it leads to this address, else -1 (one to
  // another address is closed); either way it is no longer kept.
  int Take(const sockaddr_storage& address, socklen_t size);
  // answerMs: how long the device took to begin the answer just read;
  // idleLimitMs: how long it may stay idle and still be asked again (the
  // device closes it then), -1 for no limit.
  void Keep(int fd, const sockaddr_storage& address, socklen_t size, long answerMs, long idleLimitMs = -1);
  long AnswerMs() const { return answerMs_; }
  // A device that left a request on a kept connection unanswered serves
  // one request per connection whatever its answers say: nothing is kept
  // for it any more.
  void Refuse() {
    Close();
    refused_ = true;
  }

private:
  int fd_ = -1;
  sockaddr_storage address_{};
  socklen_t size_ = 0;
  long answerMs_ = 0;
  long idleLimitMs_ = -1;
  std::chrono::steady_clock::time_point keptAt_;
  bool refused_ = false;
};

// Where an abort from another thread reaches a blocking GET: while it runs,
// *fd is a descriptor to write to, guarded by *mutex. A blocking GET also
// ends, as aborted, once stopFd (when not -1) turns readable.
struct TPlainWake {
  std::mutex* mutex = nullptr;
  int* fd = nullptr;
  int stopFd = -1;
};

// One GET: ends when the response is whole, the connection fails, abort is
// set, no byte has come for stallLimitMs (connecting included), or deadlineMs
// have passed since the start. With kept (may be null) it goes over the
// connection kept there when that leads to the same address and is still
// open, and leaves its own there when the device allows. A kept connection
// the device closed while it was idle (the close or a reset before any byte
// of the answer) is not a failure: the GET is made again, once, over a new
// one, within the same limits; so is one that brings no byte of the answer
// for a second (or three times as long as the device took last time, within
// half the stall limit): a device may keep a connection open that it
// never reads again.
TPlainOutcome PlainGet(const TPlainRequest& request, const std::atomic<bool>& abort, long stallLimitMs,
                       long deadlineMs, bool onEventLoop, TPlainWake wake, TKeptConnection* kept = nullptr);

}  // namespace tavlo
