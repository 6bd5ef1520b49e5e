#pragma once
// The published endpoints, served by libmicrohttpd on the GUI thread's event
// loop: its epoll descriptor sits under a socket notifier and the library
// does its work when that fires or its timeout runs out, so no threads and
// no locks. Each answer is built from a snapshot taken at the moment of the
// request.
//
//   /               the live page
//   /metrics        Prometheus text format 0.0.4
//   /readings.json  the same numbers in JSON
//   /chart.png      the strip chart's pixels
//
// GET and HEAD only (anything else 405), unknown paths 404, nothing from the
// file system. One request per connection.
//
// A client may never hold the GUI thread, memory or descriptors for long,
// whatever it sends or fails to send: at most KPublishMaxConnections
// connections are open at once, KPublishMaxConnectionsPerAddress of them from
// one address; at the limit the listener stops accepting and the rest wait in
// the system's queue. A connection whose client has gone is closed at once; a
// request head must be complete within KPublishHeadLimitMs and fit in
// KPublishConnectionMemory; a connection that has not been answered and
// closed within the connection time limit is cut off.
//
// Before answering, the Host a request names is checked, so that a web page
// in a browser on this computer cannot read the endpoints through a name it
// controls (DNS rebinding): see HostAllowed.
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "publish/PublishFormats.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace tavlo {

// Well below any usual per-process limit on descriptors (1024 is the
// smallest common one), so the cycle's own files always open.
inline constexpr int KPublishMaxConnections = 32;
inline constexpr int KPublishMaxConnectionsPerAddress = 8;
inline constexpr int KPublishConnectionMemory = 16384;  // per connection, request head included
inline constexpr int KPublishMaxRequestBytes = 8192;    // a head longer than this may be refused
inline constexpr int KPublishBacklog = 64;
inline constexpr int KPublishHeadLimitMs = 2000;
inline constexpr int KPublishConnectionLimitMs = 5000;

// How long a connection may live, and how long its request head may take
// (never longer than the connection); tests shorten them.
int PublishConnectionLimitMs();
int PublishHeadLimitMs();

// One HTTP answer as the server writes it.
struct TPublishAnswer {
  int status = 200;
  std::string contentType;
  QByteArray body;
};

using TSnapshotSource = std::function<TPublishSnapshot()>;

// Whether the text is an address the server can listen on: an IPv4 address as
// four decimal numbers 0..255 without leading zeros, or an IPv6 literal
// without brackets or zone. Shorthands such as "0", "127.1" or "0x7f.1" are
// not taken: a user who writes them may mean something else.
bool IsListenAddress(const std::string& text);
// Whether the listen address reaches this computer only.
bool IsLoopbackAddress(const std::string& listenAddress);

// The names of the [Publish] Hosts setting: separated by commas or spaces,
// each a DNS name (letters, digits, '-' and '.'). Nothing when the text is
// not such a list; `ok` tells which.
std::vector<std::string> ParseHostNames(const std::string& text, bool& ok);

// Whether a request that names `hostHeader` (as sent, port included; empty
// when the request has none) is answered by a server listening on
// `listenAddress`: on a loopback address only a loopback address or
// "localhost"; otherwise any IP literal. A name in `names` is answered
// either way. A request without Host cannot come from a browser, so it is
// answered.
bool HostAllowed(const std::string& hostHeader, const std::string& listenAddress,
                 const std::vector<std::string>& names);

// What a request gets: the routing, kept apart from the sockets.
TPublishAnswer AnswerFor(const std::string& method, const std::string& path, const TSnapshotSource& source,
                         TChartPng& png);

// A request as the HTTP library parsed it, and what it gets.
struct TPublishRequest {
  std::string method, path, version;
  std::vector<std::pair<std::string, std::string>> headers;
};
TPublishAnswer AnswerRequest(const TPublishRequest& request, const std::string& listenAddress,
                             const std::vector<std::string>& hostNames, const TSnapshotSource& source,
                             TChartPng& png);

class TPublishServer : public QObject {
  Q_OBJECT
public:
  explicit TPublishServer(TSnapshotSource source, QObject* parent = nullptr);
  ~TPublishServer() override;

  // Starts listening; the empty text on success, else why not. `hostNames`
  // are the names besides IP literals (and localhost) a request may give.
  std::string Listen(const std::string& bindAddress, uint16_t port,
                     std::vector<std::string> hostNames = {});
  uint16_t Port() const;
  const std::string& BindAddress() const { return bind_; }

  // For tests and measurements: connections open now, and the most at once.
  int OpenConnections() const { return static_cast<int>(open_.size()); }
  int PeakConnections() const { return peak_; }

private:
  struct TOpen {
    int fd = -1;
    std::chrono::steady_clock::time_point since;
    bool headDone = false;
    bool cut = false;
  };
  void Run();
  void Rearm();
  void CutOverdue();

  friend struct TPublishCallbacks;  // the library's calls into this object

  TSnapshotSource source_;
  TChartPng png_;
  std::string bind_;
  std::vector<std::string> hostNames_;
  MHD_Daemon* daemon_ = nullptr;
  bool starting_ = false;
  bool closed_ = false;  // a connection closed in the last run
  std::string said_;  // the library's last message while it started
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer wake_;      // the library's own timeout
  QTimer deadline_;  // the head and connection time limits
  std::unordered_map<MHD_Connection*, TOpen> open_;
  int peak_ = 0;
};

}  // namespace tavlo
