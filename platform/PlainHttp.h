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
// have passed since the start.
TPlainOutcome PlainGet(const TPlainRequest& request, const std::atomic<bool>& abort, long stallLimitMs,
                       long deadlineMs, bool onEventLoop, TPlainWake wake);

}  // namespace tavlo
