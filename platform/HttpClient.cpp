#include "platform/HttpClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <curl/curl.h>

#include "platform/FileSystem.h"

namespace tavlo {

namespace {

std::atomic<long> gStallLimitMs{90000};

void InitCurlOnce() {
  // curl_global_init is not thread-safe; a function-local static is.
  static const CURLcode initResult = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initResult;
}

using TClock = std::chrono::steady_clock;

// What the callbacks of one transfer share.
struct TTransfer {
  std::string* body = nullptr;
  long stallLimitMs = 0;
  // The stall clock runs only once the connection stands: connecting has the
  // system's own time limit, and a slow connect is not a silent server.
  bool connected = false;
  TClock::time_point lastByte;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<TTransfer*>(user);
  t->body->append(data, size * count);
  t->lastByte = TClock::now();
  return size * count;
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
// page slowly but steadily is still talking.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<TTransfer*>(user);
  if (!t->connected) return 0;
  auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - t->lastByte);
  return silent.count() >= t->stallLimitMs ? 1 : 0;
}

// curl_easy_perform wakes an idle transfer only once a second, so a short
// silence limit would be overshot by up to a second. This loop wakes curl
// when the limit is due; the progress callback then makes the decision.
// The connection lives in this multi handle's cache and closes with it, so
// every poll connects afresh: polls are further apart than the keep-alive
// time devices grant, and a stale connection would only fail the next poll.
CURLcode Perform(CURL* curl, const TTransfer& transfer) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  for (;;) {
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
    long waitMs = 1000;
    if (transfer.connected) {
      auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - transfer.lastByte);
      waitMs = std::clamp(transfer.stallLimitMs - static_cast<long>(silent.count()) + 1, 1L, 1000L);
    }
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return result;
}

}  // namespace

long HttpStallLimitMs() { return gStallLimitMs.load(); }

void SetHttpStallLimitMsForTests(long ms) { gStallLimitMs.store(ms); }

std::string HttpUserAgent() { return std::string("Tavlo/") + TAVLO_VERSION; }

THttpClient::THttpClient() {
  InitCurlOnce();
  curl_ = curl_easy_init();
  // curl writes "Host:" itself, first after the request line; these follow in
  // this order. The empty "Accept:" removes curl's default one.
  auto* list = static_cast<curl_slist*>(nullptr);
  const std::string userAgent = "User-Agent: " + HttpUserAgent();
  for (const char* line : {"Keep-Alive: 300", "Connection: keep-alive", userAgent.c_str(), "Accept:"})
    list = curl_slist_append(list, line);
  headers_ = list;
}

THttpClient::~THttpClient() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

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
}  // namespace

void THttpClient::HTTPMethod(const std::string& method, const std::string& url) {
  status_ = KHttpNoResponse;
  complete_ = false;
  body_.clear();
  auto* curl = static_cast<CURL*>(curl_);
  if (!curl || !headers_) return;

  TTransfer transfer;
  transfer.body = &body_;
  transfer.stallLimitMs = HttpStallLimitMs();
  transfer.lastByte = TClock::now();

  const std::string curlUrl = ForCurl(url);
  curl_easy_setopt(curl, CURLOPT_URL, curlUrl.c_str());
  // A bare "host/path" is http; nothing but http is ever spoken, so an https
  // or ftp URL fails before connecting, like a device that is not there.
  curl_easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "http");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(headers_));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy also overrides any http_proxy in the environment: the
  // device is on the local network.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // 0 leaves curl's own 300 s cap, which is longer than the system's SYN
  // retries (about 2 minutes on Linux), so the system decides.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 0L);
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

  const CURLcode result = Perform(curl, transfer);

  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  status_ = code > 0 ? static_cast<int>(code) : KHttpNoResponse;
  complete_ = result == CURLE_OK && code > 0;

  // The callbacks point into this frame; leave nothing dangling in the handle.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
}

// The page copy is rewritten at every fetch and records nothing the data log
// does not: waiting for the disk each time would cost more than the fetch,
// and after a power cut the next good fetch writes it again.
void THttpClient::SaveToFile(const std::string& fileName) const {
  WriteFileAtomically(fileName, body_, TFileSync::Unsynced);
}

}  // namespace tavlo
