#include "platform/HttpClient.h"
#include "platform/TestSeams.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <curl/curl.h>
#include <map>
#include <mutex>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/PlainHttp.h"

namespace tavlo {

namespace {

std::atomic<long> gStallLimitMs{90000};
std::atomic<long> gDeadlineMs{300000};

void InitCurlOnce() {
  // curl_global_init is not thread-safe; a function-local static is.
  static const CURLcode initResult = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initResult;
}

using TClock = std::chrono::steady_clock;

long MsSince(TClock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - t).count());
}

// "90 s", or "400 ms" for the short limits of tests.
std::string Duration(long ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Why a transfer was ended from this side rather than by curl.
enum class TStop { None, Abort, Stall, Deadline, TooLarge };

// One easy handle is kept from a client to the next: a program that makes a
// client for each poll would otherwise pay for a fresh handle and its buffers
// every time, from cold caches. A handle is reset before it is used again, so
// a transfer starts from curl's defaults as with a new one; it holds no
// connection (none outlives its transfer, see Transfer).
std::atomic<CURL*> gIdleEasy{nullptr};
std::atomic<bool> gIdleEasyClosed{false};

CURL* TakeEasy() {
  if (CURL* curl = gIdleEasy.exchange(nullptr)) {
    curl_easy_reset(curl);
    return curl;
  }
  return curl_easy_init();
}

// A handle whose transfer was abandoned is not kept.
void GiveBackEasy(CURL* curl, bool aborted) {
  if (!aborted && !gIdleEasyClosed.load()) curl = gIdleEasy.exchange(curl);
  if (curl) curl_easy_cleanup(curl);
}

// At exit the kept handle goes; a client ended later cleans up its own.
struct TIdleEasyReaper {
  ~TIdleEasyReaper() {
    gIdleEasyClosed.store(true);
    if (CURL* curl = gIdleEasy.exchange(nullptr)) curl_easy_cleanup(curl);
  }
};

}  // namespace

struct THttpClient::TShared {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  THttpOptions options;
  // curl's own CA file, put back when the options name none.
  std::string defaultCaFile;
  std::atomic<bool> abort{false};
  std::mutex mutex;        // guards multi and wakeFd
  CURLM* multi = nullptr;  // while a blocking transfer runs, for waking it
  int wakeFd = -1;         // the same for a blocking plain GET
  // The result of the last transfer.
  int status = KHttpNoResponse;
  bool complete = false;
  std::string body;
  std::string error;

  ~TShared() {
    if (curl) GiveBackEasy(curl, abort.load());
    curl_slist_free_all(headers);
  }
};

namespace {

// What the callbacks of one transfer share.
struct TTransfer {
  std::string* body = nullptr;
  const std::atomic<bool>* abort = nullptr;
  long stallLimitMs = 0;
  long deadlineMs = 0;
  TClock::time_point start;
  // The stall clock runs only once the connection stands: connecting has the
  // system's own time limit, and a slow connect is not a silent server.
  bool connected = false;
  TClock::time_point lastByte;
  TStop stop = TStop::None;

  // Whether to end the transfer now, and why.
  bool ShouldStop() {
    if (stop != TStop::None) return true;
    if (abort->load()) stop = TStop::Abort;
    else if (MsSince(start) >= deadlineMs) stop = TStop::Deadline;
    else if (connected && MsSince(lastByte) >= stallLimitMs) stop = TStop::Stall;
    return stop != TStop::None;
  }
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<TTransfer*>(user);
  const size_t n = size * count;
  // Stop reading past the limit; returning less than given ends the transfer.
  if (t->body->size() + n > KHttpBodyLimit) {
    t->stop = TStop::TooLarge;
    return 0;
  }
  t->body->append(data, n);
  t->lastByte = TClock::now();
  return n;
}

// Header lines are bytes from the server too; a server that answers with its
// headers and then pauses has not been silent since the request.
size_t OnHeader(char*, size_t size, size_t count, void* user) {
  static_cast<TTransfer*>(user)->lastByte = TClock::now();
  return size * count;
}

// Runs once the connection is made (or reused), just before the request goes.
int OnConnected(void* user, char*, char*, int, int) {
  auto* t = static_cast<TTransfer*>(user);
  t->connected = true;
  t->lastByte = TClock::now();
  return CURL_PREREQFUNC_OK;
}

// Called by curl about once a second even when nothing arrives. Silence is
// measured from the last byte, not as an average rate: a device that sends its
// page slowly but steadily is still talking (until the deadline).
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<TTransfer*>(user)->ShouldStop() ? 1 : 0;
}

// curl_easy_perform wakes an idle transfer only once a second, so a short
// limit would be overshot by up to a second, and an abort would wait as long.
// This loop wakes curl when a limit is due and at once on an abort
// (curl_multi_wakeup); ShouldStop then makes the decision.
CURLcode Perform(THttpClient::TShared& shared, TTransfer& transfer, int stopFd) {
  CURL* curl = shared.curl;
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  {
    std::lock_guard lock(shared.mutex);
    shared.multi = multi;
  }
  for (;;) {
    if (transfer.ShouldStop()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      result = CURLE_GOT_NOTHING;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) result = msg->data.result;
      break;
    }
    long waitMs = std::min(1000L, transfer.deadlineMs - MsSince(transfer.start) + 1);
    if (transfer.connected) waitMs = std::min(waitMs, transfer.stallLimitMs - MsSince(transfer.lastByte) + 1);
    waitMs = std::max(waitMs, 1L);
    curl_waitfd stop{stopFd, CURL_WAIT_POLLIN, 0};
    if (curl_multi_poll(multi, stopFd >= 0 ? &stop : nullptr, stopFd >= 0 ? 1 : 0, static_cast<int>(waitMs),
                        nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (stop.revents != 0) transfer.stop = TStop::Abort;
  }
  {
    std::lock_guard lock(shared.mutex);
    shared.multi = nullptr;
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return result;
}

// The same transfer driven from the calling thread's event loop: libcurl's
// multi interface tells which sockets to watch (socket notifiers) and when to
// call it back (a timer), and the thread handles its events meanwhile. The
// thread sleeps in the event loop's own poll exactly where a blocking transfer
// would sleep in curl's, so a fetch costs what it did; no second thread is
// handed the work and none has to hand it back.
class TEventLoopDriver {
public:
  TEventLoopDriver(CURLM* multi, CURL* curl) : multi_(multi), curl_(curl) {
    curlTimer_.setSingleShot(true);
    QObject::connect(&curlTimer_, &QTimer::timeout, [this] { Act(CURL_SOCKET_TIMEOUT, 0); });
    limitTimer_.setSingleShot(true);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  // Leaves the multi handle to outlive this driver: curl calls back no more.
  void Detach() {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, nullptr);
  }

  CURLcode Run(TTransfer& transfer) {
    Act(CURL_SOCKET_TIMEOUT, 0);
    while (!done_) {
      if (transfer.ShouldStop()) return CURLE_ABORTED_BY_CALLBACK;
      // Wake up when a limit falls due even if nothing else happens.
      long waitMs = std::min(1000L, transfer.deadlineMs - MsSince(transfer.start) + 1);
      if (transfer.connected) waitMs = std::min(waitMs, transfer.stallLimitMs - MsSince(transfer.lastByte) + 1);
      limitTimer_.start(static_cast<int>(std::max(waitMs, 1L)));
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return result_;
  }

private:
  struct TWatch {
    std::unique_ptr<QSocketNotifier> read, write;
  };

  void Act(curl_socket_t fd, int events) {
    int running = 0;
    if (curl_multi_socket_action(multi_, fd, events, &running) != CURLM_OK) {
      Finish(CURLE_FAILED_INIT);
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl_) Finish(msg->data.result);
    if (running == 0) Finish(CURLE_GOT_NOTHING);
  }
  void Finish(CURLcode result) {
    if (done_) return;
    done_ = true;
    result_ = result;
  }

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<TEventLoopDriver*>(user);
    if (!self) return 0;
    TWatch& w = self->watches_[fd];
    // A notifier is never deleted from inside its own signal: it is switched
    // off and kept until the transfer is over.
    auto want = [&](std::unique_ptr<QSocketNotifier>& n, QSocketNotifier::Type type, int event, bool on) {
      if (on && !n) {
        n = std::make_unique<QSocketNotifier>(static_cast<qintptr>(fd), type);
        QObject::connect(n.get(), &QSocketNotifier::activated, [self, fd, event] { self->Act(fd, event); });
      }
      if (n) n->setEnabled(on);
    };
    const bool remove = what == CURL_POLL_REMOVE;
    want(w.read, QSocketNotifier::Read, CURL_CSELECT_IN, !remove && (what & CURL_POLL_IN));
    want(w.write, QSocketNotifier::Write, CURL_CSELECT_OUT, !remove && (what & CURL_POLL_OUT));
    return 0;
  }
  static int OnTimer(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<TEventLoopDriver*>(user);
    if (!self) return 0;
    if (timeoutMs < 0)
      self->curlTimer_.stop();
    else
      self->curlTimer_.start(static_cast<int>(timeoutMs));
    return 0;
  }

  CURLM* multi_;
  CURL* curl_;
  QTimer curlTimer_, limitTimer_;
  std::map<curl_socket_t, TWatch> watches_;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

// The multi handle of the transfers driven from this thread's event loop,
// kept from one poll to the next: making one costs a socket pair and a set of
// tables every time, which a program that wakes every few seconds pays in
// full from cold caches. None of the connections outlives its transfer (see
// Transfer), so a kept handle holds nothing of the last poll.
struct TIdleMulti {
  CURLM* multi = nullptr;
  ~TIdleMulti() {
    if (multi) curl_multi_cleanup(multi);
  }
};

CURLcode PerformOnEventLoop(THttpClient::TShared& shared, TTransfer& transfer) {
  CURL* curl = shared.curl;
  thread_local TIdleMulti idle;
  // A transfer started while another waits on this thread (from an event
  // handled meanwhile) gets a handle of its own.
  CURLM* multi = std::exchange(idle.multi, nullptr);
  if (!multi) multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_FAILED_INIT;
  bool keep = false;
  {
    // The driver outlives the transfer: removing the handle still reports
    // the socket it closes.
    TEventLoopDriver driver(multi, curl);
    if (curl_multi_add_handle(multi, curl) == CURLM_OK) {
      result = driver.Run(transfer);
      keep = curl_multi_remove_handle(multi, curl) == CURLM_OK;
    }
    driver.Detach();
  }
  if (keep && !idle.multi)
    idle.multi = multi;
  else
    curl_multi_cleanup(multi);
  return result;
}

// What a person types as a host and page, made into a URL curl accepts, the
// way a browser reads it: a "\" that ends the host stands for the "/" that
// starts the path, and a blank in the path is sent as %20. Everything else
// goes out as written.
std::string ForCurl(const std::string& url) {
  std::string out = url;
  // "://" names a scheme only before the first "/" (a query may hold a URL).
  const size_t scheme = out.find("://");
  const bool hasScheme = scheme != std::string::npos && out.find('/') > scheme;
  const size_t hostStart = hasScheme ? scheme + 3 : 0;
  const size_t hostEnd = out.find_first_of("/?#\\", hostStart);
  if (hostEnd == std::string::npos) return out;
  if (out[hostEnd] == '\\') out[hostEnd] = '/';
  for (size_t i = out.find(' ', hostEnd); i != std::string::npos; i = out.find(' ', i + 3)) out.replace(i, 1, "%20");
  return out;
}

// "Connection refused" reads "connection refused" in a log line; "SSL ..."
// stays as it is.
std::string LowerFirst(std::string s) {
  if (!s.empty() && !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// curl says "SSL certificate problem: ..." or "SSL: no alternative
// certificate subject name matches ..."; a person needs to read first that
// the certificate was refused.
std::string CertificateReason(const std::string& detail) {
  for (const char* prefix : {"SSL: ", "SSL "})
    if (detail.rfind(prefix, 0) == 0) {
      const std::string rest = detail.substr(std::strlen(prefix));
      return rest.rfind("certificate", 0) == 0 ? rest : "certificate refused: " + rest;
    }
  return detail.rfind("certificate", 0) == 0 ? detail : "certificate refused: " + detail;
}

// A password must never reach a log, however curl words its message.
void Scrub(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
}

// The reason a transfer failed, for a person reading a log.
std::string Reason(const TTransfer& t, CURLcode result, long code, long osErrno, const char* curlText) {
  switch (t.stop) {
    case TStop::Abort: return "abandoned";
    case TStop::Stall: return "no answer for " + Duration(t.stallLimitMs);
    case TStop::Deadline: return "no complete answer within " + Duration(t.deadlineMs);
    case TStop::TooLarge: return "response over 4 MB";
    case TStop::None: break;
  }
  if (result == CURLE_FILESIZE_EXCEEDED) return "response over 4 MB";
  std::string detail = *curlText ? curlText : curl_easy_strerror(result);
  // curl words a refused or unreachable connection in its own terms; the
  // system's reason is the one people know.
  if (result == CURLE_COULDNT_CONNECT && osErrno != 0) detail = std::strerror(static_cast<int>(osErrno));
  if (result == CURLE_PEER_FAILED_VERIFICATION) return CertificateReason(detail);
  // OpenSSL's own words ("OpenSSL/3.0: error:0A00010B:SSL routines::wrong
  // version number") need saying what was being tried.
  if (result == CURLE_SSL_CONNECT_ERROR) return "TLS handshake failed (" + detail + ")";
  detail = LowerFirst(detail);
  return code > 0 ? "response cut short (" + detail + ")" : detail;
}

// The client's libcurl handle and request headers, made when a transfer
// first needs them: a poll that never reaches libcurl does not bring its code
// back into the caches either.
bool PrepareCurl(THttpClient::TShared& s) {
  if (s.curl) return s.headers != nullptr;
  s.curl = TakeEasy();
  if (!s.curl) return false;
  char* defaultCaFile = nullptr;
  if (curl_easy_getinfo(s.curl, CURLINFO_CAINFO, &defaultCaFile) == CURLE_OK && defaultCaFile)
    s.defaultCaFile = defaultCaFile;
  // curl writes "Host:" itself, first after the request line; these follow in
  // this order. The empty "Accept:" removes curl's default one.
  auto* list = static_cast<curl_slist*>(nullptr);
  const std::string userAgent = "User-Agent: " + HttpUserAgent();
  for (const char* line : {"Keep-Alive: 300", "Connection: keep-alive", userAgent.c_str(), "Accept:"})
    list = curl_slist_append(list, line);
  s.headers = list;
  return s.headers != nullptr;
}

// A plain GET made without libcurl, worded as a libcurl one would be.
void PlainTransfer(THttpClient::TShared& s, const TPlainRequest& request, bool onEventLoop, int stopFd) {
  const long stallLimitMs = HttpStallLimitMs();
  const long deadlineMs = HttpDeadlineMs();
  TPlainOutcome out =
      PlainGet(request, s.abort, stallLimitMs, deadlineMs, onEventLoop, {&s.mutex, &s.wakeFd, stopFd});
  const int code = out.reader.Status();
  s.status = code > 0 ? code : KHttpNoResponse;
  s.body = std::move(out.reader.Body());
  s.complete = out.stop == TPlainStop::None && out.connectionError.empty() &&
               out.reader.State() == THttpResponseReader::TState::Done && code > 0;
  if (s.complete) return;
  switch (out.stop) {
    case TPlainStop::Abort: s.error = "abandoned"; return;
    case TPlainStop::Stall: s.error = "no answer for " + Duration(stallLimitMs); return;
    case TPlainStop::Deadline: s.error = "no complete answer within " + Duration(deadlineMs); return;
    case TPlainStop::None: break;
  }
  if (out.reader.TooLarge()) {
    s.error = "response over 4 MB";
    return;
  }
  std::string detail = !out.connectionError.empty() ? out.connectionError : out.reader.Error();
  if (detail.empty()) detail = "transfer ended early";
  s.error = code > 0 ? "response cut short (" + detail + ")" : detail;
}

// stopFd: a descriptor that ends a blocking transfer, as abandoned, once it
// turns readable; -1 for none.
void Transfer(THttpClient::TShared& s, const std::string& method, const std::string& url, bool onEventLoop,
              int stopFd = -1) {
  s.status = KHttpNoResponse;
  s.complete = false;
  s.body.clear();
  s.error.clear();
  // The usual poll, a device's own address over plain http, is made without
  // libcurl; the request is the same byte for byte.
  if (method == "GET" && s.options.user.empty()) {
    if (const auto plain = PlainRequestFor(ForCurl(url), HttpUserAgent())) {
      PlainTransfer(s, *plain, onEventLoop, stopFd);
      return;
    }
  }
  if (!PrepareCurl(s)) {
    s.error = "no HTTP client";
    return;
  }
  CURL* curl = s.curl;

  TTransfer transfer;
  transfer.body = &s.body;
  transfer.abort = &s.abort;
  transfer.stallLimitMs = HttpStallLimitMs();
  transfer.deadlineMs = HttpDeadlineMs();
  transfer.start = TClock::now();
  transfer.lastByte = transfer.start;
  char curlText[CURL_ERROR_SIZE] = "";

  const std::string curlUrl = ForCurl(url);
  curl_easy_setopt(curl, CURLOPT_URL, curlUrl.c_str());
  // A bare "host/path" is http; nothing but http and https is ever spoken,
  // so an ftp or file URL fails before connecting, like a device that is not
  // there.
  curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "http");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  const THttpOptions& options = s.options;
  const long verify = options.insecure ? 0L : 1L;
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify * 2);
  const std::string& caFile = options.caFile.empty() ? s.defaultCaFile : options.caFile;
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.empty() ? nullptr : caFile.c_str());
  // Basic auth, and only when the options name a user: without one no
  // Authorization header goes out.
  const bool signIn = !options.user.empty();
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(curl, CURLOPT_USERNAME, signIn ? options.user.c_str() : nullptr);
  curl_easy_setopt(curl, CURLOPT_PASSWORD, signIn ? options.password.c_str() : nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, s.headers);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy also overrides any http_proxy in the environment: the
  // device is on the local network.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // 0 leaves curl's own 300 s cap, which is longer than the system's SYN
  // retries (about 2 minutes on Linux), so the system decides.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 0L);
  // Every poll connects afresh, and the connection closes with its transfer:
  // polls are further apart than the keep-alive time devices grant, and a
  // stale connection would only fail the next poll.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  // Nor does a name's address outlive its poll: a device given a new address
  // is found at the next poll, as when nothing was kept.
  curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  // Nor a TLS session: the handle is kept from one client to the next, and
  // every poll's handshake stays a whole one, as with a new handle.
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // An abandoned transfer does not wait for a name lookup that may never
  // answer: libcurl leaves its resolver thread to finish on its own.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  // A body announced as too long is refused before it is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(KHttpBodyLimit));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlText);
  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
  }

  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnConnected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode result = onEventLoop ? PerformOnEventLoop(s, transfer) : Perform(s, transfer, stopFd);

  long code = 0, osErrno = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
  s.status = code > 0 ? static_cast<int>(code) : KHttpNoResponse;
  s.complete = result == CURLE_OK && code > 0 && transfer.stop == TStop::None;
  if (!s.complete) {
    s.error = Reason(transfer, result, code, osErrno, curlText);
    Scrub(s.error, options.password);
  }

  // The callbacks point into this frame; leave nothing dangling in the handle.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
}

// The clients whose transfer runs from the GUI thread's event loop now. GUI
// thread only.
std::vector<THttpClient*>& Aside() {
  static std::vector<THttpClient*> clients;
  return clients;
}

}  // namespace

long HttpStallLimitMs() { return gStallLimitMs.load(); }
void SetHttpStallLimitMsForTests(long ms) { gStallLimitMs.store(ms); }
long HttpDeadlineMs() { return gDeadlineMs.load(); }
void SetHttpDeadlineMsForTests(long ms) { gDeadlineMs.store(ms); }

std::string HttpUserAgent() { return std::string("Tavlo/") + TAVLO_VERSION; }

THttpClient::THttpClient(THttpOptions options) : shared_(std::make_shared<TShared>()) {
  InitCurlOnce();
  static TIdleEasyReaper reaper;
  shared_->options = std::move(options);
}

THttpClient::~THttpClient() = default;

void THttpClient::SetOptions(THttpOptions options) { shared_->options = std::move(options); }
const THttpOptions& THttpClient::Options() const { return shared_->options; }

void THttpClient::TakeResult() {
  status_ = shared_->status;
  complete_ = shared_->complete;
  body_ = std::move(shared_->body);
  error_ = std::move(shared_->error);
}

void THttpClient::HTTPMethod(const std::string& method, const std::string& url) {
  Transfer(*shared_, method, url, false);
  TakeResult();
}

void THttpClient::HTTPMethodUntilStop(const std::string& method, const std::string& url, int stopFd) {
  Transfer(*shared_, method, url, false, stopFd);
  TakeResult();
}

void THttpClient::Abort() {
  shared_->abort = true;
  std::lock_guard lock(shared_->mutex);
  if (shared_->multi) curl_multi_wakeup(shared_->multi);
  if (shared_->wakeFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(shared_->wakeFd, &one, sizeof one);
  }
}

void THttpClient::HTTPMethodHandlingEvents(const std::string& method, const std::string& url) {
  if (!QCoreApplication::instance()) {
    HTTPMethod(method, url);
    return;
  }
  Aside().push_back(this);
  Transfer(*shared_, method, url, true);
  Aside().erase(std::find(Aside().begin(), Aside().end(), this));
  TakeResult();
}

void AbortHttpTransfers() {
  for (THttpClient* client : Aside()) client->Abort();
}

// The page copy is rewritten at every fetch and records nothing the data log
// does not: waiting for the disk each time would cost more than the fetch,
// and after a power cut the next good fetch writes it again. Making and
// removing a file every few seconds would cost more than writing it.
void THttpClient::SaveToFile(const std::string& fileName) const {
  RewriteFileKeepingOld(fileName, body_);
}

}  // namespace tavlo
