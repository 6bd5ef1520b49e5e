#pragma once
// THttpClient's libcurl path: a host name to look up, https, a sign-in. It
// makes the same request the plain path makes, and reads the answer with the
// same THttpResponseReader: libcurl hands over each head line it has read
// (interim answers included) and the body as it came, undecoded, and the
// reader alone decides what the bytes are worth, so both paths record or
// refuse the same bytes alike. Where libcurl refuses a head before handing it
// over, its reason is worded as the reader words the same fault.
//
// Both paths share the words for how a transfer ended (see HttpOutcome).
#include <atomic>
#include <curl/curl.h>
#include <mutex>
#include <string>

#include "platform/HttpClient.h"
#include "platform/HttpResponseReader.h"

namespace tavlo {

// Why a transfer was ended from this side rather than by the server.
enum class THttpStop { None, Abort, Stall, Deadline };

// What one transfer came to, either path.
struct THttpOutcome {
  int status = KHttpNoResponse;
  bool complete = false;
  std::string body;
  std::string error;
};

// "90 s", or "400 ms" for the short limits of tests.
std::string HttpDuration(long ms);

// The outcome of a transfer the reader has read, ended from this side as
// stop says or, when the reader is not done, failed as connectionError says
// (the system's or libcurl's words; empty: as the reader says).
THttpOutcome HttpOutcome(THttpResponseReader& reader, THttpStop stop, const std::string& connectionError,
                         long stallLimitMs, long deadlineMs);

// ReadPeerCertificate's handshake, of the URL as ForCurl makes it.
TPeerCertificate PeerCertificateOf(const std::string& curlUrl, const THttpOptions& options);

class TCurlEngine {
public:
  TCurlEngine();
  ~TCurlEngine();
  TCurlEngine(const TCurlEngine&) = delete;
  TCurlEngine& operator=(const TCurlEngine&) = delete;

  // One transfer of the URL (as ForCurl makes it), on this thread: from its
  // event loop, or blocking until done, abort is set or stopFd (when not -1)
  // turns readable.
  THttpOutcome Fetch(const std::string& method, const std::string& url, const THttpOptions& options,
                     const std::atomic<bool>& abort, bool onEventLoop, int stopFd);

  // Wakes a blocking transfer at once to look at its abort flag; from any
  // thread.
  void Wake();

private:
  bool Prepare();

  CURL* curl_ = nullptr;
  CURLSH* share_ = nullptr;  // holds the connection kept between transfers
  bool refused_ = false;     // the device left a request on a kept connection unanswered
  long answerMs_ = 0;        // how long the device took to begin its last answer
  curl_slist* headers_ = nullptr;
  // curl's own CA file, put back when the options name none.
  std::string defaultCaFile_;
  bool abandoned_ = false;  // a transfer was abandoned: the handle is not kept
  std::mutex mutex_;        // guards multi_
  CURLM* multi_ = nullptr;  // while a blocking transfer runs, for waking it
};

}  // namespace tavlo
