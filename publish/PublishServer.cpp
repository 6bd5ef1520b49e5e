#include "publish/PublishServer.h"
#include "platform/TestSeams.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/ProcessLimits.h"

namespace tavlo {

namespace {
int g_connectionLimitMs = KPublishConnectionLimitMs;

bool IsTokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Four decimal numbers 0..255 with dots between, no leading zeros: the one
// way of writing an IPv4 address that every reader takes the same way.
bool IsDottedQuad(std::string_view s, int* firstOctet = nullptr) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    const size_t len = j - i;
    if (len == 0 || len > 3 || (len > 1 && s[i] == '0')) return false;
    const int v = std::atoi(std::string(s.substr(i, len)).c_str());
    if (v > 255) return false;
    if (parts == 0 && firstOctet) *firstOctet = v;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
  return parts == 4;
}

bool IsIpv6Literal(std::string_view s, in6_addr* out = nullptr) {
  in6_addr a{};
  if (s.empty() || s.find('%') != std::string_view::npos) return false;
  if (inet_pton(AF_INET6, std::string(s).c_str(), &a) != 1) return false;
  if (out) *out = a;
  return true;
}

bool IsLoopbackLiteral(std::string_view s) {
  int first = 0;
  if (IsDottedQuad(s, &first)) return first == 127;
  in6_addr a{};
  if (!IsIpv6Literal(s, &a)) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

TPublishAnswer Plain(int status, const char* text) { return {status, "text/plain; charset=utf-8", QByteArray(text)}; }

// What the library's parser lets through that the old strict reading of a
// head refused: only what browsers and scrapers send is answered.
std::optional<TPublishAnswer> Vet(const TPublishRequest& r) {
  if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return Plain(400, "The method is not a name in capitals.\n");
  if (r.path.empty() || r.path[0] != '/' ||
      !std::all_of(r.path.begin(), r.path.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
    return Plain(400, "The path is not a plain path.\n");
  if (r.version != "HTTP/1.0" && r.version != "HTTP/1.1") return Plain(400, "Only HTTP/1.0 and HTTP/1.1 are spoken.\n");
  for (const auto& [name, value] : r.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar))
      return Plain(400, "A header name is not a token.\n");
    if (!std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); }))
      return Plain(400, "A header value holds a control or 8-bit character.\n");
    // Nothing served here takes a body, and nothing changes protocol.
    if (EqualsNoCase(name, "Content-Length") && value != "0") return Plain(400, "No request body is taken.\n");
    if (EqualsNoCase(name, "Transfer-Encoding")) return Plain(400, "No request body is taken.\n");
    if (EqualsNoCase(name, "Upgrade")) return Plain(400, "No protocol change is offered.\n");
  }
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded in place, except %00: the path reaches the handler
// as a C string, and a decoded NUL would cut "/%00x" down to "/".
size_t Unescape(void*, MHD_Connection*, char* s) {
  char* out = s;
  for (const char* in = s; *in; ++in) {
    const int hi = in[0] == '%' ? HexDigit(in[1]) : -1;
    const int lo = hi >= 0 ? HexDigit(in[2]) : -1;
    if (lo >= 0 && (hi | lo) != 0) {
      *out++ = static_cast<char>(hi * 16 + lo);
      in += 2;
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
  return static_cast<size_t>(out - s);
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<TPublishRequest*>(cls)->headers.emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

MHD_Result Queue(MHD_Connection* connection, const TPublishAnswer& a) {
  MHD_Response* response = MHD_create_response_from_buffer(static_cast<size_t>(a.body.size()),
                                                           const_cast<char*>(a.body.constData()),
                                                           MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", a.contentType.c_str());
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Content-Security-Policy",
                          "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'");
  if (a.status == 405) MHD_add_response_header(response, "Allow", "GET, HEAD");
  MHD_add_response_header(response, "Connection", "close");
  const MHD_Result r = MHD_queue_response(connection, static_cast<unsigned>(a.status), response);
  MHD_destroy_response(response);
  return r;
}
}  // namespace

bool IsListenAddress(const std::string& text) { return IsDottedQuad(text) || IsIpv6Literal(text); }

bool IsLoopbackAddress(const std::string& listenAddress) { return IsLoopbackLiteral(listenAddress); }

std::vector<std::string> ParseHostNames(const std::string& text, bool& ok) {
  ok = true;
  std::vector<std::string> names;
  std::string word;
  auto take = [&] {
    if (word.empty()) return;
    const bool sound = word.size() <= 253 && word.front() != '.' && word.front() != '-' &&
                       std::all_of(word.begin(), word.end(), [](char c) {
                         return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                c == '-' || c == '.';
                       });
    if (!sound) ok = false;
    names.push_back(Lower(word));
    word.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t') take();
    else word += c;
  }
  take();
  if (!ok) names.clear();
  return names;
}

bool HostAllowed(const std::string& hostHeader, const std::string& listenAddress,
                 const std::vector<std::string>& names) {
  if (hostHeader.empty()) return true;
  std::string_view host = hostHeader, port;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!IsIpv6Literal(host)) return false;
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
  }
  if (!port.empty() &&
      (port[0] != ':' || port.size() > 6 ||
       !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; })))
    return false;
  const std::string name = Lower(host);
  if (name == "localhost" || IsLoopbackLiteral(name)) return true;
  if (std::find(names.begin(), names.end(), name) != names.end()) return true;
  if (IsLoopbackAddress(listenAddress)) return false;
  return IsDottedQuad(name) || (hostHeader.front() == '[' && IsIpv6Literal(name));
}

int PublishConnectionLimitMs() { return g_connectionLimitMs; }
int PublishHeadLimitMs() { return std::min(KPublishHeadLimitMs, g_connectionLimitMs); }
void SetPublishConnectionLimitMsForTests(int ms) { g_connectionLimitMs = ms > 0 ? ms : KPublishConnectionLimitMs; }

TPublishAnswer AnswerFor(const std::string& method, const std::string& path, const TSnapshotSource& source,
                         TChartPng& png) {
  if (method != "GET" && method != "HEAD") return Plain(405, "Only GET and HEAD are served.\n");
  if (path == "/") return {200, "text/html; charset=utf-8", QByteArray::fromStdString(PageHtml(source()))};
  if (path == "/metrics") return {200, KMetricsContentType, QByteArray::fromStdString(MetricsText(source()))};
  if (path == "/readings.json")
    return {200, "application/json", QByteArray::fromStdString(ReadingsJson(source()))};
  if (path == "/chart.png") {
    QByteArray bytes = png.Png(source().chart);
    if (bytes.isEmpty()) return Plain(503, "The chart is not drawn yet.\n");
    return {200, "image/png", bytes};
  }
  return Plain(404, "Not found.\n");
}

TPublishAnswer AnswerRequest(const TPublishRequest& request, const std::string& listenAddress,
                             const std::vector<std::string>& hostNames, const TSnapshotSource& source,
                             TChartPng& png) {
  if (auto refused = Vet(request)) return *refused;
  std::string host;
  int hosts = 0;
  for (const auto& [name, value] : request.headers)
    if (EqualsNoCase(name, "Host")) host = value, ++hosts;
  if (hosts > 1) return Plain(400, "More than one Host.\n");
  if (!HostAllowed(host, listenAddress, hostNames))
    return Plain(421, IsLoopbackAddress(listenAddress)
                          ? "Only requests for localhost or a loopback address are answered here; "
                            "other names go in [Publish] Hosts.\n"
                          : "Only requests for an IP address or a name in [Publish] Hosts are answered here.\n");
  return AnswerFor(request.method, request.path, source, png);
}

struct TPublishCallbacks {
  // The library's messages while it starts: the last one says why it could
  // not.
  static void Said(void* cls, const char* format, va_list ap) {
    auto* self = static_cast<TPublishServer*>(cls);
    if (!self->starting_) return;
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, ap);
    self->said_ = buf;
    while (!self->said_.empty() && (self->said_.back() == '\n' || self->said_.back() == '\r')) self->said_.pop_back();
  }

  static void Connection(void* cls, MHD_Connection* connection, void** socketContext,
                         MHD_ConnectionNotificationCode toe) {
    (void)socketContext;
    auto* self = static_cast<TPublishServer*>(cls);
    if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      self->open_[connection] = TPublishServer::TOpen{info ? info->connect_fd : -1, std::chrono::steady_clock::now()};
      self->peak_ = std::max(self->peak_, static_cast<int>(self->open_.size()));
      if (!self->deadline_.isActive()) self->deadline_.start();
    } else if (toe == MHD_CONNECTION_NOTIFY_CLOSED) {
      self->open_.erase(connection);
      self->closed_ = true;
      if (self->open_.empty()) self->deadline_.stop();
    }
  }

  static MHD_Result Request(void* cls, MHD_Connection* connection, const char* url, const char* method,
                            const char* version, const char* uploadData, size_t* uploadDataSize, void** reqCls) {
    (void)uploadData;
    auto* self = static_cast<TPublishServer*>(cls);
    if (*reqCls) {
      // Only a request that was already answered gets here again, with the
      // body it was refused for: drop it unread.
      *uploadDataSize = 0;
      return MHD_YES;
    }
    *reqCls = self;
    if (auto it = self->open_.find(connection); it != self->open_.end()) it->second.headDone = true;
    TPublishRequest r;
    r.method = method ? method : "";
    r.path = url ? url : "";
    r.version = version ? version : "";
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &r);
    return Queue(connection, AnswerRequest(r, self->bind_, self->hostNames_, self->source_, self->png_));
  }
};

TPublishServer::TPublishServer(TSnapshotSource source, QObject* parent)
    : QObject(parent), source_(std::move(source)) {
  wake_.setSingleShot(true);
  connect(&wake_, &QTimer::timeout, this, &TPublishServer::Run);
  deadline_.setInterval(100);
  connect(&deadline_, &QTimer::timeout, this, [this] {
    CutOverdue();
    Run();
  });
}

TPublishServer::~TPublishServer() {
  notifier_.reset();
  if (daemon_) MHD_stop_daemon(daemon_);
}

std::string TPublishServer::Listen(const std::string& bindAddress, uint16_t port, std::vector<std::string> hostNames) {
  if (daemon_) return "It listens already.";
  if (!IsListenAddress(bindAddress)) return "\"" + bindAddress + "\" is not an address.";
  // Publishing's descriptors are bounded; the limit is raised so that the
  // rest of the program keeps far more room than publishing can take.
  RaiseOpenFileLimit();

  sockaddr_storage address{};
  unsigned flags = MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
  if (IsDottedQuad(bindAddress)) {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, bindAddress.c_str(), &a->sin_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    IsIpv6Literal(bindAddress, &a->sin6_addr);
    // The unspecified address serves IPv4 too, as 0.0.0.0 would.
    flags |= IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr) ? MHD_USE_DUAL_STACK : MHD_USE_IPv6;
  }
  said_.clear();
  starting_ = true;
  daemon_ = MHD_start_daemon(
      flags, port, nullptr, nullptr, &TPublishCallbacks::Request, this,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
      MHD_OPTION_EXTERNAL_LOGGER, &TPublishCallbacks::Said, this,
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(KPublishMaxConnections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(KPublishMaxConnectionsPerAddress),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(KPublishConnectionMemory),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>((KPublishHeadLimitMs + 999) / 1000),
      MHD_OPTION_LISTEN_BACKLOG_SIZE, static_cast<unsigned>(KPublishBacklog),
      MHD_OPTION_NOTIFY_CONNECTION, &TPublishCallbacks::Connection, this,
      MHD_OPTION_UNESCAPE_CALLBACK, &Unescape, nullptr,
      MHD_OPTION_END);
  const int err = errno;
  // From now on the library's messages are about single connections (a
  // client over its limit, a reset), which clients cause at will: not the
  // user's business, and never allowed to pile up.
  starting_ = false;
  if (!daemon_) return said_.empty() ? std::string(std::strerror(err)) : said_ + ".";
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  if (!info || info->epoll_fd < 0) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    return "The server has no event descriptor.";
  }
  bind_ = bindAddress;
  hostNames_ = std::move(hostNames);
  notifier_ = std::make_unique<QSocketNotifier>(info->epoll_fd, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &TPublishServer::Run);
  Rearm();
  return std::string();
}

uint16_t TPublishServer::Port() const {
  if (!daemon_) return 0;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  return info ? info->port : 0;
}

void TPublishServer::Run() {
  if (!daemon_) return;
  MHD_run(daemon_);
  Rearm();
}

void TPublishServer::Rearm() {
  MHD_UNSIGNED_LONG_LONG ms = 0;
  if (closed_) {
    // At its connection limit the library takes the listening socket out of
    // its epoll set and puts it back only on its next run; with nothing else
    // to wake it, a full server would stay deaf once the last client left.
    closed_ = false;
    wake_.start(0);
  } else if (MHD_get_timeout(daemon_, &ms) == MHD_YES)
    wake_.start(static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(ms, INT_MAX)));
  else
    wake_.stop();
}

// The library's own timeout counts from the last byte, so a client that
// sends a byte now and then would never meet it: the time limits count from
// the connection's start.
void TPublishServer::CutOverdue() {
  const auto now = std::chrono::steady_clock::now();
  const auto head = std::chrono::milliseconds(PublishHeadLimitMs());
  const auto whole = std::chrono::milliseconds(PublishConnectionLimitMs());
  for (auto& [connection, o] : open_) {
    if (o.cut) continue;
    if (now - o.since >= whole || (!o.headDone && now - o.since >= head)) {
      // The library still owns the descriptor; it sees the end on its next
      // read and closes the connection as if the client had left.
      ::shutdown(o.fd, SHUT_RDWR);
      o.cut = true;
    }
  }
}

}  // namespace tavlo
