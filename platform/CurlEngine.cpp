#include "platform/CurlEngine.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <strings.h>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace tavlo {

namespace {

void InitCurlOnce() {
  // curl_global_init is not thread-safe; a function-local static is.
  static const CURLcode initResult = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initResult;
}

using TClock = std::chrono::steady_clock;

long MsSince(TClock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - t).count());
}


// One easy handle is kept from a client to the next: a program that makes a
// client for each poll would otherwise pay for a fresh handle and its buffers
// every time, from cold caches. A handle is reset before it is used again, so
// a transfer starts from curl's defaults as with a new one; it holds no
// connection (a kept one is in its client's share, see Fetch).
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


// What the callbacks of one transfer share.
struct TTransfer {
  THttpResponseReader reader;
  const std::atomic<bool>* abort = nullptr;
  long stallLimitMs = 0;
  long deadlineMs = 0;
  TClock::time_point start;
  // The stall clock runs from the start: looking up the name, connecting and
  // the TLS handshake wait for the device as much as its answer does.
  TClock::time_point lastByte;
  THttpStop stop = THttpStop::None;
  // The device may answer 401 and be asked again, signed in as it asked
  // (Digest, or Basic after a probe): curl then reads a second response.
  bool mayAskAgain = false;
  int askedAgain = 0;
  bool noBody = false;  // to HEAD
  // The connection the request went over: a socket opened for it, or one
  // kept from the last transfer (see OnPrereq); how long a kept one may
  // leave the request unanswered (-1: not watched), and whether it did.
  bool newSocket = false;
  bool overKept = false;
  int requests = 0;
  TClock::time_point requestAt;
  long keptWaitMs = -1;
  bool keptSilent = false;
  long answerMs = 0;  // from the request to the first byte of the answer

  // Whether to end the transfer now, and why.
  bool ShouldStop() {
    if (stop != THttpStop::None || keptSilent) return true;
    if (abort->load()) stop = THttpStop::Abort;
    else if (MsSince(start) >= deadlineMs) stop = THttpStop::Deadline;
    else if (AwaitingKeptAnswer() && MsSince(requestAt) >= keptWaitMs) keptSilent = true;
    else if (MsSince(lastByte) >= stallLimitMs) stop = THttpStop::Stall;
    return stop != THttpStop::None || keptSilent;
  }
  bool AwaitingKeptAnswer() const { return overKept && keptWaitMs >= 0 && !reader.AnyByte(); }

  // The next bytes of the response, to the reader; returning less than given
  // ends the transfer, as soon as the reader has its verdict: a response it
  // refuses goes no further, nor one it has read whole.
  size_t Take(const char* data, size_t n) {
    lastByte = TClock::now();
    if (!reader.AnyByte()) answerMs = MsSince(requestAt);
    if (reader.Feed(data, n) == THttpResponseReader::TState::More) return n;
    // A whole answer that leaves the connection fit for the next request
    // ends where curl's own reading of it ends too: curl then keeps the
    // connection, which a transfer cut off here would close.
    if (reader.KeepsConnection()) return n;
    // A whole 401 of a device that may be asked again ends nothing: curl
    // either asks again, and the next response is read afresh, or ends the
    // transfer itself, and the 401 is the answer.
    return SignInAsked() ? n : 0;
  }
  bool SignInAsked() const {
    return mayAskAgain && reader.State() == THttpResponseReader::TState::Done && reader.Status() == 401;
  }

  // A head line from curl: a status line after a 401's head begins the
  // response to the request asked again, read on its own as the only one.
  // curl asks again at most once or twice; past that, a device that keeps
  // answering gets no fresh reader, and its 401 stands.
  size_t TakeHeadLine(const char* data, size_t n) {
    if (mayAskAgain && reader.HeadDone() && reader.Status() == 401 && n >= 5 && std::memcmp(data, "HTTP/", 5) == 0 &&
        askedAgain < 3) {
      ++askedAgain;
      reader = THttpResponseReader();
      if (noBody) reader.ExpectNoBody();
    }
    return Take(data, n);
  }
};

// The body as it came, chunked or not.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  return static_cast<TTransfer*>(user)->Take(data, size * count);
}

// Each head line curl has read, of interim answers too, as it came: the
// reader counts them against the head limit and checks them as it would on
// the plain path. Without this count curl would keep every trailer line of
// a server that never ends them.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  return static_cast<TTransfer*>(user)->TakeHeadLine(data, size * count);
}

// Called by curl about once a second even when nothing arrives. Silence is
// measured from the last byte, not as an average rate: a device that sends its
// page slowly but steadily is still talking (until the deadline).
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<TTransfer*>(user)->ShouldStop() ? 1 : 0;
}

// A socket for a new connection, not inherited by the commands the program
// starts: a kept connection lives on between polls.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  static_cast<TTransfer*>(user)->newSocket = true;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A request about to go: over a connection kept from the last transfer when
// none was opened for this one.
int OnPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<TTransfer*>(user);
  t->overKept = ++t->requests == 1 && !t->newSocket;
  t->requestAt = TClock::now();
  return CURL_PREREQFUNC_OK;
}

// How long to wait at most before a limit falls due.
long WaitMs(const TTransfer& t) {
  long ms = std::min({1000L, t.deadlineMs - MsSince(t.start) + 1, t.stallLimitMs - MsSince(t.lastByte) + 1});
  if (t.AwaitingKeptAnswer()) ms = std::min(ms, t.keptWaitMs - MsSince(t.requestAt) + 1);
  return std::max(ms, 1L);
}

// curl_easy_perform wakes an idle transfer only once a second, so a short
// limit would be overshot by up to a second, and an abort would wait as long.
// This loop wakes curl when a limit is due and at once on an abort
// (curl_multi_wakeup); ShouldStop then makes the decision.
CURLcode Perform(CURL* curl, std::mutex& mutex, CURLM*& shared, TTransfer& transfer, int stopFd) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  {
    std::lock_guard lock(mutex);
    shared = multi;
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
    const long waitMs = WaitMs(transfer);
    curl_waitfd stop{stopFd, CURL_WAIT_POLLIN, 0};
    if (curl_multi_poll(multi, stopFd >= 0 ? &stop : nullptr, stopFd >= 0 ? 1 : 0, static_cast<int>(waitMs),
                        nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (stop.revents != 0) transfer.stop = THttpStop::Abort;
  }
  {
    std::lock_guard lock(mutex);
    shared = nullptr;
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
      limitTimer_.start(static_cast<int>(WaitMs(transfer)));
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
// full from cold caches. A connection kept for the next poll is the
// client's (in its share), so a kept handle holds nothing of the last poll.
struct TIdleMulti {
  CURLM* multi = nullptr;
  ~TIdleMulti() {
    if (multi) curl_multi_cleanup(multi);
  }
};

CURLcode PerformOnEventLoop(CURL* curl, TTransfer& transfer) {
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

// The system's words for an error, as the plain path words them.
std::string SystemReason(long err) { return LowerFirst(std::strerror(static_cast<int>(err))); }

// curl's own refusals of a head it never handed over, in the reader's words
// for the same fault.
const char* HeadRefusal(const std::string& detail) {
  struct TWords {
    const char* curl;
    const char* reader;
  };
  static const TWords words[] = {
      {"Nul byte in header", "NUL byte in the response head"},
      {"Unsupported HTTP version", "unsupported HTTP version"},
      {"Unsupported response code", "malformed status line"},
      {"Received HTTP/0.9 when not allowed", "not an HTTP response"},
      {"Header without colon", "header line without a colon"},
      {"Invalid Content-Length", "invalid Content-Length"},
      {"Failed to alloc memory for big header", "response head over 100 KB"},
      {"Too large response headers", "response head over 100 KB"},
  };
  for (const TWords& w : words)
    if (detail.rfind(w.curl, 0) == 0) return w.reader;
  return nullptr;
}

// Why curl ended a transfer the reader has not judged, for a person reading
// a log; empty when the server closed the connection, which the reader
// judges itself, or when curl refused the head, which the reader is told.
std::string CurlFailure(CURLcode result, long osErrno, const char* curlText, THttpResponseReader& reader) {
  switch (result) {
    case CURLE_OK:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return std::string();
    default: break;
  }
  std::string detail = *curlText ? curlText : curl_easy_strerror(result);
  if (const char* refusal = HeadRefusal(detail)) {
    reader.Refuse(refusal);
    return std::string();
  }
  // curl keeps a head line whole before it hands it on, and a line longer
  // than it will keep (100 KB) fails as if memory ran out.
  if (result == CURLE_OUT_OF_MEMORY && !reader.HeadDone()) {
    reader.Refuse("response head over 100 KB");
    return std::string();
  }
  // curl words a refused or unreachable connection in its own terms; the
  // system's reason is the one people know.
  if (result == CURLE_COULDNT_CONNECT && osErrno != 0) return SystemReason(osErrno);
  if ((result == CURLE_RECV_ERROR || result == CURLE_SEND_ERROR) && osErrno != 0)
    return (result == CURLE_RECV_ERROR ? "recv failure: " : "send failure: ") + SystemReason(osErrno);
  if (result == CURLE_PEER_FAILED_VERIFICATION) return CertificateReason(detail);
  if (result == CURLE_SSL_PINNEDPUBKEYNOTMATCH) return "certificate refused: its public key is not the PinnedKey";
  // OpenSSL's own words ("OpenSSL/3.0: error:0A00010B:SSL routines::wrong
  // version number") need saying what was being tried.
  if (result == CURLE_SSL_CONNECT_ERROR) return "TLS handshake failed (" + detail + ")";
  return LowerFirst(detail);
}

// The URL with its host replaced by the name the certificate is to carry,
// and the CURLOPT_CONNECT_TO line that still sends the connection to the
// address's host: the handshake asks for that name (SNI) and the
// certificate is checked against it, as if the device were reached by that
// name. The Host header keeps naming the address, as it would without.
struct TTlsRename {
  std::string url, connectTo, hostHeader;
};

std::optional<TTlsRename> RenameForTls(const std::string& curlUrl, const std::string& tlsName) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<TTlsRename> out;
  auto part = [u](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(u, which, &text, flags) == CURLUE_OK && text) value = text;
    curl_free(text);
    return value;
  };
  if (curl_url_set(u, CURLUPART_URL, curlUrl.c_str(), CURLU_DEFAULT_SCHEME) == CURLUE_OK &&
      part(CURLUPART_SCHEME, 0) == "https") {
    const std::string host = part(CURLUPART_HOST, 0);
    const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const std::string givenPort = part(CURLUPART_PORT, 0);
    if (!host.empty() && !port.empty() && curl_url_set(u, CURLUPART_HOST, tlsName.c_str(), 0) == CURLUE_OK) {
      TTlsRename r;
      r.url = part(CURLUPART_URL, 0);
      r.connectTo = tlsName + ":" + port + ":" + host + ":" + port;
      r.hostHeader = "Host: " + host + (givenPort.empty() ? "" : ":" + givenPort);
      if (!r.url.empty()) out = std::move(r);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// A list of lines for curl, freed with it.
struct TCurlLines {
  curl_slist* list = nullptr;
  bool ok = true;
  TCurlLines() = default;
  TCurlLines(const TCurlLines&) = delete;
  TCurlLines& operator=(const TCurlLines&) = delete;
  ~TCurlLines() { curl_slist_free_all(list); }
  void Add(const std::string& line) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer) list = longer;
    else ok = false;
  }
};

// Whether one of the lines names the header.
bool HasHeader(const std::vector<std::string>& lines, const char* name) {
  const size_t n = std::strlen(name);
  for (const std::string& line : lines)
    if (line.size() > n && line[n] == ':' && strncasecmp(line.c_str(), name, n) == 0) return true;
  return false;
}

// What to ask curl for the sign-in: one bit sends that scheme at once
// (Basic) or as soon as the device's challenge allows (Digest); two make
// curl ask without a sign-in first and answer the 401 in kind.
long AuthBits(THttpAuth auth) {
  switch (auth) {
    case THttpAuth::Basic: return static_cast<long>(CURLAUTH_BASIC);
    case THttpAuth::Digest: return static_cast<long>(CURLAUTH_DIGEST);
    case THttpAuth::Any: break;
  }
  return static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST);
}

}  // namespace

std::string HttpDuration(long ms) {
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

THttpOutcome HttpOutcome(THttpResponseReader& reader, THttpStop stop, const std::string& connectionError,
                         long stallLimitMs, long deadlineMs) {
  using TState = THttpResponseReader::TState;
  THttpOutcome out;
  // Closed by the server: a body read until the close is whole now.
  if (stop == THttpStop::None && connectionError.empty()) reader.Closed();
  const int code = reader.Status();
  out.status = code > 0 ? code : KHttpNoResponse;
  // A response read whole is whole, whatever came after it.
  if (reader.State() == TState::Done && code > 0) {
    out.complete = true;
    out.body = std::move(reader.Body());
    return out;
  }
  out.body = std::move(reader.Body());
  switch (stop) {
    case THttpStop::Abort: out.error = "abandoned"; return out;
    case THttpStop::Stall: out.error = "no answer for " + HttpDuration(stallLimitMs); return out;
    case THttpStop::Deadline: out.error = "no complete answer within " + HttpDuration(deadlineMs); return out;
    case THttpStop::None: break;
  }
  std::string detail;
  bool refused = false;
  if (reader.State() == TState::More) {
    detail = connectionError;
  } else {
    detail = reader.Error();
    refused = reader.Fault() != THttpResponseReader::TFault::CutShort;
  }
  // A head the reader refused, or a body over the limit, is said as it is;
  // a response that stopped coming is a response cut short once its status
  // is known.
  out.error = code > 0 && !refused ? "response cut short (" + detail + ")" : detail;
  return out;
}

namespace {

// The certificate's facts from its PEM text, as curl hands it over.
TPeerCertificate FromPem(const std::string& pem) {
  TPeerCertificate out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!cert) {
    out.error = "the certificate could not be read";
    return out;
  }
  if (BIO* text = BIO_new(BIO_s_mem())) {
    X509_NAME_print_ex(text, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long n = BIO_get_mem_data(text, &data);
    if (n > 0) out.subject.assign(data, static_cast<size_t>(n));
    BIO_free(text);
  }
  if (auto* alt = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alt); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(alt, i);
      int type = 0;
      const auto* value = static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
      if (!value) continue;
      const auto* bytes = ASN1_STRING_get0_data(value);
      const int length = ASN1_STRING_length(value);
      if (type == GEN_DNS) {
        out.names.push_back("DNS:" + std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
      } else if (type == GEN_IPADD && (length == 4 || length == 16)) {
        char ip[INET6_ADDRSTRLEN] = "";
        inet_ntop(length == 4 ? AF_INET : AF_INET6, bytes, ip, sizeof ip);
        out.names.push_back(std::string("IP:") + ip);
      }
    }
    GENERAL_NAMES_free(alt);
  }
  // The pin is the SHA-256 of the DER of the public key with its algorithm
  // (SubjectPublicKeyInfo), as curl's PINNEDPUBLICKEY compares it.
  unsigned char* der = nullptr;
  const int derLength = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (derLength > 0) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(derLength), digest);
    unsigned char base64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(base64, digest, SHA256_DIGEST_LENGTH);
    out.pinnedKey = "sha256//" + std::string(reinterpret_cast<const char*>(base64));
  }
  OPENSSL_free(der);
  X509_free(cert);
  if (out.pinnedKey.empty()) out.error = "the certificate's key could not be read";
  return out;
}

}  // namespace

TPeerCertificate PeerCertificateOf(const std::string& curlUrl, const THttpOptions& options) {
  InitCurlOnce();
  TPeerCertificate out;
  CURL* curl = curl_easy_init();
  if (!curl) {
    out.error = "no HTTP client";
    return out;
  }
  std::optional<TTlsRename> rename;
  if (!options.tlsName.empty()) rename = RenameForTls(curlUrl, options.tlsName);
  TCurlLines connectTo;
  if (rename) connectTo.Add(rename->connectTo);
  char curlText[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, rename ? rename->url.c_str() : curlUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo.list);
  curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "http");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Only to see the certificate: nothing of it is trusted, nothing is sent.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, HttpStallLimitMs());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlText);
  const CURLcode result = curl_easy_perform(curl);
  curl_certinfo* info = nullptr;
  std::string pem;
  if (result == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) == CURLE_OK && info &&
      info->num_of_certs > 0)
    for (const curl_slist* item = info->certinfo[0]; item; item = item->next)
      if (std::strncmp(item->data, "Cert:", 5) == 0) pem = item->data + 5;
  if (result != CURLE_OK)
    out.error = LowerFirst(*curlText ? curlText : curl_easy_strerror(result));
  else if (pem.empty())
    out.error = "the device showed no certificate";
  else
    out = FromPem(pem);
  curl_easy_cleanup(curl);
  return out;
}

TCurlEngine::TCurlEngine() {
  InitCurlOnce();
  static TIdleEasyReaper reaper;
}

TCurlEngine::~TCurlEngine() {
  if (curl_) {
    curl_easy_setopt(curl_, CURLOPT_SHARE, nullptr);
    GiveBackEasy(curl_, abandoned_);
  }
  // The device's kept connection closes with its client.
  if (share_) curl_share_cleanup(share_);
  curl_slist_free_all(headers_);
}

// The handle and request headers, made when a transfer first needs them: a
// poll that never reaches libcurl does not bring its code back into the
// caches either.
bool TCurlEngine::Prepare() {
  if (curl_) return headers_ != nullptr;
  curl_ = TakeEasy();
  if (!curl_) return false;
  // The connections of this client's transfers, whichever multi handle
  // drives them: one kept from poll to poll while the device allows it.
  share_ = curl_share_init();
  if (share_ && curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK) {
    curl_share_cleanup(share_);
    share_ = nullptr;
  }
  char* defaultCaFile = nullptr;
  if (curl_easy_getinfo(curl_, CURLINFO_CAINFO, &defaultCaFile) == CURLE_OK && defaultCaFile)
    defaultCaFile_ = defaultCaFile;
  // curl writes "Host:" itself, first after the request line; these follow in
  // this order. The empty "Accept:" removes curl's default one.
  auto* list = static_cast<curl_slist*>(nullptr);
  const std::string userAgent = "User-Agent: " + HttpUserAgent();
  for (const char* line : {"Keep-Alive: 300", "Connection: keep-alive", userAgent.c_str(), "Accept:"})
    list = curl_slist_append(list, line);
  headers_ = list;
  return headers_ != nullptr;
}

void TCurlEngine::Wake() {
  std::lock_guard lock(mutex_);
  if (multi_) curl_multi_wakeup(multi_);
}

THttpOutcome TCurlEngine::Fetch(const std::string& method, const std::string& curlUrl, const THttpOptions& options,
                                const std::atomic<bool>& abort, bool onEventLoop, int stopFd) {
  if (abort.load()) {
    abandoned_ = true;
    THttpOutcome out;
    out.error = "abandoned";
    return out;
  }
  if (!Prepare()) {
    THttpOutcome out;
    out.error = "no HTTP client";
    return out;
  }
  CURL* curl = curl_;

  TTransfer transfer;
  transfer.abort = &abort;
  transfer.stallLimitMs = HttpStallLimitMs();
  transfer.deadlineMs = HttpDeadlineMs();
  transfer.start = TClock::now();
  transfer.lastByte = transfer.start;
  char curlText[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(curl, CURLOPT_URL, curlUrl.c_str());
  // A bare "host/path" is http; nothing but http and https is ever spoken,
  // so an ftp or file URL fails before connecting, like a device that is not
  // there.
  curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "http");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A pinned key alone trusts that key and nothing else: no authority has
  // signed a device's own certificate, nor does it name the address, so
  // neither is asked; curl checks the pin whatever the other checks say.
  // With a CA file as well, both must pass.
  const bool pinOnly = !options.pinnedKey.empty() && options.caFile.empty();
  const long verify = options.insecure || pinOnly ? 0L : 1L;
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify * 2);
  const std::string& caFile = options.caFile.empty() ? defaultCaFile_ : options.caFile;
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.empty() ? nullptr : caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_PINNEDPUBLICKEY, options.pinnedKey.empty() ? nullptr : options.pinnedKey.c_str());
  // The sign-in, only when the options name a user and no token: without
  // one no Authorization header goes out. A user and password written into
  // the address are sent the same way.
  const bool signIn = !options.user.empty() && options.token.empty();
  curl_easy_setopt(curl, CURLOPT_HTTPAUTH, AuthBits(options.auth));
  curl_easy_setopt(curl, CURLOPT_USERNAME, signIn ? options.user.c_str() : nullptr);
  curl_easy_setopt(curl, CURLOPT_PASSWORD, signIn ? options.password.c_str() : nullptr);
  transfer.mayAskAgain = options.auth != THttpAuth::Basic;
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  // The usual lines, then the token and the user's own; a Host of the
  // user's replaces curl's.
  std::vector<std::string> more;
  std::optional<TTlsRename> rename;
  if (!options.tlsName.empty()) rename = RenameForTls(curlUrl, options.tlsName);
  if (rename && !HasHeader(options.headers, "Host")) more.push_back(rename->hostHeader);
  if (!options.token.empty()) more.push_back("Authorization: Bearer " + options.token);
  more.insert(more.end(), options.headers.begin(), options.headers.end());
  TCurlLines ownLines;
  if (!more.empty()) {
    for (const curl_slist* l = headers_; l; l = l->next) ownLines.Add(l->data);
    for (const std::string& line : more) ownLines.Add(line);
  }
  TCurlLines connectTo;
  if (rename) {
    connectTo.Add(rename->connectTo);
    curl_easy_setopt(curl, CURLOPT_URL, rename->url.c_str());
  }
  if (!ownLines.ok || !connectTo.ok) {
    THttpOutcome out;
    out.error = "no HTTP client";
    return out;
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, more.empty() ? headers_ : ownLines.list);
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo.list);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The body comes as it was sent, chunked or not: the reader decodes it, as
  // on the plain path.
  curl_easy_setopt(curl, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
  // An empty proxy also overrides any http_proxy in the environment: the
  // device is on the local network.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The stall limit covers connecting too (see TTransfer); curl's own cap
  // is longer.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 0L);
  // The connection is kept for the next poll of this client where the
  // device allows it (libcurl decides as the plain path does, and asks again
  // over a new one when the device closed the kept one meanwhile); it closes
  // with the client. Without a share every poll connects afresh.
  const bool keep = share_ && !refused_;
  curl_easy_setopt(curl, CURLOPT_SHARE, share_);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, keep ? 0L : 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, keep ? 0L : 1L);
  // A device that left a request on a kept connection unanswered for a
  // second (or three times as long as it took last time, within half the
  // stall limit) serves one request per connection whatever it says: the
  // request goes again at once over a new connection, and nothing is kept
  // for it any more.
  if (keep) transfer.keptWaitMs = std::min(std::max(1000L, 3 * answerMs_), transfer.stallLimitMs / 2);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, OnPrereq);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &transfer);
  // Nor does a name's address outlive its poll: a device given a new address
  // is found at the next poll, as when nothing was kept.
  curl_easy_setopt(curl, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  // Nor a TLS session: the handle is kept from one client to the next, and
  // every new connection's handshake stays a whole one, as with a new
  // handle.
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  // An abandoned transfer does not wait for a name lookup that may never
  // answer: libcurl leaves its resolver thread to finish on its own.
  curl_easy_setopt(curl, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlText);
  if (method == "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    if (method == "HEAD") {
      transfer.reader.ExpectNoBody();
      transfer.noBody = true;
    }
  }

  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  CURLcode result =
      onEventLoop ? PerformOnEventLoop(curl, transfer) : Perform(curl, mutex_, multi_, transfer, stopFd);
  if (transfer.keptSilent) {
    refused_ = true;
    transfer.keptSilent = false;
    transfer.keptWaitMs = -1;
    transfer.reader = THttpResponseReader();
    if (transfer.noBody) transfer.reader.ExpectNoBody();
    transfer.askedAgain = 0;
    transfer.requests = 0;
    transfer.newSocket = false;
    transfer.lastByte = TClock::now();
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    *curlText = '\0';
    result = onEventLoop ? PerformOnEventLoop(curl, transfer) : Perform(curl, mutex_, multi_, transfer, stopFd);
  }
  if (transfer.stop == THttpStop::Abort) abandoned_ = true;
  if (result == CURLE_OK && transfer.reader.AnyByte()) answerMs_ = transfer.answerMs;

  long osErrno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osErrno);
  const std::string failure = CurlFailure(result, osErrno, curlText, transfer.reader);
  THttpOutcome out = HttpOutcome(transfer.reader, transfer.stop, failure,
                                 transfer.stallLimitMs, transfer.deadlineMs);

  // The callbacks point into this frame; leave nothing dangling in the handle.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, nullptr);
  return out;
}

}  // namespace tavlo
