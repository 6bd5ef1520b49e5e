#include "platform/HttpClient.h"
#include "platform/TestSeams.h"

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/CurlEngine.h"
#include "platform/FileSystem.h"
#include "platform/PlainHttp.h"

namespace tavlo {

namespace {

std::atomic<long> gStallLimitMs{90000};
std::atomic<long> gDeadlineMs{300000};

}  // namespace

struct THttpClient::TShared {
  THttpOptions options;
  std::atomic<bool> abort{false};
  std::mutex mutex;  // guards engine's making and wakeFd
  // The libcurl path, made when a transfer first needs it.
  std::unique_ptr<TCurlEngine> engine;
  int wakeFd = -1;  // while a blocking plain GET runs, for waking it
  // The plain path's connection between GETs, while the device allows it.
  TKeptConnection kept;
  // The last URL asked and its plain request (none: it goes to libcurl).
  std::string plainUrl;
  std::optional<TPlainRequest> plain;
  // The result of the last transfer.
  THttpOutcome outcome;
};

namespace {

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

// A plain GET made without libcurl.
THttpOutcome PlainTransfer(THttpClient::TShared& s, const TPlainRequest& request, bool onEventLoop, int stopFd) {
  const long stallLimitMs = HttpStallLimitMs();
  const long deadlineMs = HttpDeadlineMs();
  TPlainOutcome out =
      PlainGet(request, s.abort, stallLimitMs, deadlineMs, onEventLoop, {&s.mutex, &s.wakeFd, stopFd}, &s.kept);
  THttpStop stop = THttpStop::None;
  switch (out.stop) {
    case TPlainStop::Abort: stop = THttpStop::Abort; break;
    case TPlainStop::Stall: stop = THttpStop::Stall; break;
    case TPlainStop::Deadline: stop = THttpStop::Deadline; break;
    case TPlainStop::None: break;
  }
  return HttpOutcome(out.reader, stop, out.connectionError, stallLimitMs, deadlineMs);
}

// stopFd: a descriptor that ends a blocking transfer, as abandoned, once it
// turns readable; -1 for none.
void Transfer(THttpClient::TShared& s, const std::string& method, const std::string& url, bool onEventLoop,
              int stopFd = -1) {
  s.outcome = {};
  // The usual poll, a device's own address over plain http, is made without
  // libcurl; the request is the same byte for byte. A sign-in, a token or
  // headers of the user's always go through libcurl, whatever the address,
  // so that a device is asked one way only.
  if (method == "GET" && !s.options.NeedsCurl()) {
    // A client kept from poll to poll asks the same URL each time: its
    // request is made once.
    if (url != s.plainUrl) {
      s.plain = PlainRequestFor(ForCurl(url), HttpUserAgent());
      s.plainUrl = url;
    }
    if (s.plain) {
      // Nor does libcurl keep a connection meanwhile: one at most for a
      // client.
      if (s.engine) {
        std::lock_guard lock(s.mutex);
        s.engine.reset();
      }
      s.outcome = PlainTransfer(s, *s.plain, onEventLoop, stopFd);
      return;
    }
  }
  // The device is asked another way now: nothing waits for the plain path.
  s.kept.Close();
  const std::string curlUrl = ForCurl(url);
  TCurlEngine* engine = nullptr;
  {
    std::lock_guard lock(s.mutex);
    if (!s.engine) s.engine = std::make_unique<TCurlEngine>();
    engine = s.engine.get();
  }
  s.outcome = engine->Fetch(method, curlUrl, s.options, s.abort, onEventLoop, stopFd);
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

void LimitHttpWaitMs(long ms) {
  if (ms <= 0) return;
  gStallLimitMs.store(std::min(gStallLimitMs.load(), ms));
  gDeadlineMs.store(std::min(gDeadlineMs.load(), ms));
}

std::string HttpUserAgent() { return std::string("Tavlo/") + TAVLO_VERSION; }

THttpClient::THttpClient(THttpOptions options) : shared_(std::make_shared<TShared>()) {
  shared_->options = std::move(options);
}

THttpClient::~THttpClient() = default;

void THttpClient::SetOptions(THttpOptions options) { shared_->options = std::move(options); }
const THttpOptions& THttpClient::Options() const { return shared_->options; }

// A key in the address may come back in what the device says (a bridge lists
// the keys it knows) or in libcurl's words (a host that holds it): neither
// leaves the client with it.
void THttpClient::TakeResult() {
  THttpOutcome& out = shared_->outcome;
  status_ = out.status;
  complete_ = out.complete;
  body_ = MaskSecret(std::move(out.body), shared_->options.secret);
  error_ = MaskSecret(std::move(out.error), shared_->options.secret);
}

std::string MaskSecret(std::string text, const std::string& secret) {
  if (secret.empty()) return text;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
    text.replace(at, secret.size(), "***");
  return text;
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
  if (shared_->engine) shared_->engine->Wake();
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

TPeerCertificate ReadPeerCertificate(const std::string& url, const THttpOptions& options) {
  return PeerCertificateOf(ForCurl(url), options);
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
