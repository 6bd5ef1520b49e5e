#include "publish/PublishServer.h"
#include "platform/TestSeams.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The library (0.9.75) reads a head in place: it puts a NUL where each
// separator and line end was, so every name and value it hands over points
// into the head as received, one line after the other. A folded line breaks
// that: the library joins it onto the name in memory of its own. A NUL in a
// value ends the value early and leaves bytes before the line's end. So a
// head was sent exactly as its lines read only when each name starts where
// the line before ended, its value follows after the colon and blanks, and
// the empty line ends the head.
struct THeadLine {
  const char* name;
  size_t nameSize;
  const char* value;
  size_t valueSize;
};

MHD_Result CollectHeadLine(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                           size_t valueSize) {
  static_cast<std::vector<THeadLine>*>(cls)->push_back({key, keySize, value, valueSize});
  return MHD_YES;
}

bool HeadReadAsSent(MHD_Connection* connection, const char* method, const char* version) {
#if MHD_VERSION <= 0x00097600
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
  if (!info || !method || !version) return false;
  const char* const end = method + info->header_size;
  const char* p = version + std::strlen(version);
  if (p < version || p >= end || *p != '\0') return false;
  std::vector<THeadLine> lines;
  MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &CollectHeadLine, &lines);
  // A line ends in CR LF or in LF alone, each byte now a NUL; the request
  // line tells which, and every line of the head ends the same way (a NUL
  // sent before an LF would look like a CR otherwise).
  if (lines.empty()) return (end - p == 2 || end - p == 4) && std::all_of(p, end, [](char c) { return c == '\0'; });
  const bool crlf = lines.front().name == p + 2 && p[1] == '\0';
  const ptrdiff_t lineEnd = crlf ? 2 : 1;
  auto ended = [&] {
    if (end - p < lineEnd || p[0] != '\0' || (crlf && p[1] != '\0')) return false;
    p += lineEnd;
    return true;
  };
  if (!ended()) return false;
  for (const THeadLine& l : lines) {
    if (l.name != p || l.nameSize == 0 || l.name[0] == ' ' || l.name[0] == '\t') return false;
    p = l.name + l.nameSize;
    if (p >= end || *p != '\0') return false;  // the colon
    for (++p; p < l.value && p < end; ++p)
      if (*p != ' ' && *p != '\t') return false;
    if (p != l.value) return false;
    p = l.value + l.valueSize;
    if (!ended()) return false;
  }
  return ended() && p == end;
#else
  // Later versions of the library lay a head out differently: this reading
  // of it does not apply to them.
  (void)connection, (void)method, (void)version;
  return true;
#endif
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<TPublishRequest*>(cls)->headers.emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

// The bytes of a peer's address; an IPv4 peer on a dual-stack socket counts
// as the IPv4 address it is.
std::string AddressKey(const sockaddr* a) {
  if (!a) return std::string();
  if (a->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
    return std::string(reinterpret_cast<const char*>(&v4->sin_addr), 4);
  }
  if (a->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return std::string(reinterpret_cast<const char*>(&v6->sin6_addr) + 12, 4);
    return std::string(reinterpret_cast<const char*>(&v6->sin6_addr), 16);
  }
  return std::string();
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

int PublishPlacesFor(long descriptorLimit, int openNow) {
  if (descriptorLimit < 0) return KPublishMostPlaces;
  // Besides the cycle's: the listening socket and the library's epoll
  // descriptor.
  const long room = descriptorLimit - std::max(openNow, 0) - KPublishCycleDescriptors - 2;
  return static_cast<int>(std::clamp<long>(std::min(descriptorLimit / 4, room), 0, KPublishMostPlaces));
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
      const MHD_ConnectionInfo* fd = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const MHD_ConnectionInfo* from = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      TPublishServer::TOpen o;
      o.fd = fd ? fd->connect_fd : -1;
      o.address = from ? AddressKey(from->client_addr) : std::string();
      o.since = std::chrono::steady_clock::now();
      ++self->perAddress_[o.address];
      self->open_[connection] = std::move(o);
      self->peak_ = std::max(self->peak_, static_cast<int>(self->open_.size()));
      if (!self->deadline_.isActive()) self->deadline_.start();
    } else if (toe == MHD_CONNECTION_NOTIFY_CLOSED) {
      if (auto it = self->open_.find(connection); it != self->open_.end()) {
        if (auto a = self->perAddress_.find(it->second.address); a != self->perAddress_.end() && --a->second <= 0)
          self->perAddress_.erase(a);
        self->open_.erase(it);
      }
      if (self->open_.empty()) self->deadline_.stop();
      // A place is free again.
      if (self->listening_ && !self->listening_->isEnabled()) self->listening_->setEnabled(true);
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
    if (!HeadReadAsSent(connection, method, version))
      return Queue(connection, Plain(400, "A header line is folded or holds a NUL.\n"));
    TPublishRequest r;
    r.method = method ? method : "";
    r.path = url ? url : "";
    r.version = version ? version : "";
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &r);
    return Queue(connection, AnswerRequest(r, self->bind_, self->hostNames_, self->source_, self->png_));
  }
};

TPublishServer::TPublishServer(TSnapshotSource source, QObject* parent)
    : QObject(parent),
      // The server's own counters go into every snapshot it answers from.
      source_([this, inner = std::move(source)] {
        TPublishSnapshot s = inner();
        s.publishConnectionsRefused = refused_;
        return s;
      }) {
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
  listening_.reset();
  if (daemon_) MHD_stop_daemon(daemon_);
  if (listen_ >= 0) ::close(listen_);
}

std::string TPublishServer::Listen(const std::string& bindAddress, uint16_t port, std::vector<std::string> hostNames) {
  if (daemon_) return "It listens already.";
  if (!IsListenAddress(bindAddress)) return "\"" + bindAddress + "\" is not an address.";
  // The limit is raised first, so that a quarter of it is what clients may
  // take; what the cycle needs is kept out of their reach.
  const long limit = RaiseOpenFileLimit();
  places_ = PublishPlacesFor(limit, OpenDescriptors());
  if (places_ == 0)
    return "The limit on open files (" + std::to_string(limit) +
           ") leaves no room for clients beside what the polling needs.";

  sockaddr_storage address{};
  socklen_t addressSize = 0;
  const bool v4 = IsDottedQuad(bindAddress);
  if (v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, bindAddress.c_str(), &a->sin_addr);
    addressSize = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    IsIpv6Literal(bindAddress, &a->sin6_addr);
    addressSize = sizeof *a;
  }
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno) + std::string(".");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!v4) {
    // The unspecified address serves IPv4 too, as 0.0.0.0 would; any other
    // IPv6 address only itself.
    const int only = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr) ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  // A long queue costs no descriptors: a flood that comes back as fast as it
  // is dropped keeps it full, and a newcomer that finds it full has its
  // first packet dropped and sent again only a second later.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), addressSize) != 0 ||
      ::listen(fd, KPublishBacklog) != 0) {
    const int err = errno;
    ::close(fd);
    return std::string(std::strerror(err)) + ".";
  }

  said_.clear();
  starting_ = true;
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_USE_ERROR_LOG | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr, &TPublishCallbacks::Request,
      this, MHD_OPTION_EXTERNAL_LOGGER, &TPublishCallbacks::Said, this,
      // Places are counted here; the library's own count lags by a run, so
      // its limit only has to be out of the way.
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(places_ * 2),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(KPublishConnectionMemory),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>((KPublishHeadLimitMs + 999) / 1000),
      MHD_OPTION_NOTIFY_CONNECTION, &TPublishCallbacks::Connection, this,
      MHD_OPTION_UNESCAPE_CALLBACK, &Unescape, nullptr,
      MHD_OPTION_END);
  const int err = errno;
  // From now on the library's messages are about single connections (a
  // reset, a malformed head), which clients cause at will: not the user's
  // business, and never allowed to pile up.
  starting_ = false;
  if (!daemon_) {
    ::close(fd);
    return said_.empty() ? std::string(std::strerror(err)) : said_ + ".";
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
  if (!info || info->epoll_fd < 0) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    ::close(fd);
    return "The server has no event descriptor.";
  }
  listen_ = fd;
  bind_ = bindAddress;
  hostNames_ = std::move(hostNames);
  notifier_ = std::make_unique<QSocketNotifier>(info->epoll_fd, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &TPublishServer::Run);
  listening_ = std::make_unique<QSocketNotifier>(listen_, QSocketNotifier::Read);
  connect(listening_.get(), &QSocketNotifier::activated, this, &TPublishServer::Accept);
  Rearm();
  return std::string();
}

uint16_t TPublishServer::Port() const {
  if (listen_ < 0) return 0;
  sockaddr_storage a{};
  socklen_t size = sizeof a;
  if (::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
  return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

void TPublishServer::Run() {
  if (!daemon_) return;
  MHD_run(daemon_);
  Rearm();
}

void TPublishServer::Rearm() {
  MHD_UNSIGNED_LONG_LONG ms = 0;
  if (MHD_get_timeout(daemon_, &ms) == MHD_YES)
    wake_.start(static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(ms, INT_MAX)));
  else
    wake_.stop();
}

void TPublishServer::Cut(TOpen& o) {
  // The library still owns the descriptor; it sees the end on its next read
  // and closes the connection as if the client had left.
  ::shutdown(o.fd, SHUT_RDWR);
  o.cut = true;
}

bool TPublishServer::DropOldestIdle(const std::string* address) {
  TOpen* oldest = nullptr;
  for (auto& [connection, o] : open_) {
    if (o.cut || o.headDone || (address && o.address != *address)) continue;
    if (!oldest || o.since < oldest->since) oldest = &o;
  }
  if (!oldest) return false;
  Cut(*oldest);
  CountRefused();
  return true;
}

void TPublishServer::CountRefused() {
  ++refused_;
  const auto now = std::chrono::steady_clock::now();
  if (refused_ == 1 || now - lastRefused_ >= std::chrono::milliseconds(KPublishFloodCalmMs)) floodToTell_ = true;
  lastRefused_ = now;
}

// Newcomers are taken a few at a time and the library runs between, so that
// a connection taken in is read before a burst behind it could push it out.
void TPublishServer::Accept() {
  if (!daemon_) return;
  for (int taken = 0; taken < 16; ++taken) {
    int live = 0;
    for (const auto& [connection, o] : open_) live += !o.cut;
    if (static_cast<int>(open_.size()) >= places_) {
      // Dropped connections hold their places until the library has closed
      // them; one newcomer needs one of them gone.
      if (live == static_cast<int>(open_.size()) && !DropOldestIdle(nullptr)) {
        listening_->setEnabled(false);  // every place is busy answering: until one closes
        break;
      }
      MHD_run(daemon_);
      if (static_cast<int>(open_.size()) >= places_) {
        listening_->setEnabled(false);
        break;
      }
    }
    sockaddr_storage from{};
    socklen_t fromSize = sizeof from;
    const int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&from), &fromSize, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors after all: listen again when a place frees.
        listening_->setEnabled(false);
        if (open_.empty()) QTimer::singleShot(100, this, [this] { if (listening_) listening_->setEnabled(true); });
      }
      break;
    }
    const std::string key = AddressKey(reinterpret_cast<sockaddr*>(&from));
    if (auto a = perAddress_.find(key); a != perAddress_.end() && a->second >= KPublishMaxConnectionsPerAddress) {
      if (!DropOldestIdle(&key)) {
        ::close(fd);
        CountRefused();
        continue;
      }
      MHD_run(daemon_);  // so that the address never holds more than its share
    }
    // The library closes the descriptor itself when it cannot take it.
    MHD_add_connection(daemon_, fd, reinterpret_cast<sockaddr*>(&from), fromSize);
  }
  Run();
  if (floodToTell_) {
    floodToTell_ = false;
    if (onFlood_)
      onFlood_("More clients than the published endpoints have places for (" + std::to_string(places_) +
               " at once, " + std::to_string(KPublishMaxConnectionsPerAddress) +
               " from one address): idle connections are dropped for newer ones and the rest refused; "
               "tavlo_publish_connections_refused_total counts them.");
  }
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
    if (now - o.since >= whole || (!o.headDone && now - o.since >= head)) Cut(o);
  }
}

}  // namespace tavlo
