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
// whatever it sends or fails to send. The server accepts connections itself
// and hands them to the library, so that it chooses who waits:
//   - at most Places() connections are open at once: a quarter of the limit
//     on open descriptors, at most KPublishMostPlaces, and never what the
//     cycle needs (KPublishCycleDescriptors, counted from what is open when
//     publishing starts);
//   - when every place is taken, the oldest connection that has not sent a
//     complete head yet is dropped for the newcomer, whatever its address, so
//     a flood of idle clients from many addresses cannot keep a scraper
//     waiting; when every place is busy answering, newcomers wait in the
//     system's queue;
//   - at most KPublishMaxConnectionsPerAddress from one address: beyond that
//     the address's oldest idle connection is dropped for the newcomer, or
//     the newcomer is refused when none is idle.
// Refused and dropped connections are counted (ConnectionsRefused) and the
// first of a flood is told through OnFlood; a flood is over once
// KPublishFloodCalmMs pass without one. A connection whose client has gone
// is closed at once; a request head must be complete within
// KPublishHeadLimitMs and fit in KPublishConnectionMemory; a connection that
// has not been answered and closed within the connection time limit is cut
// off.
//
// A head with a folded line (one starting with a space or tab) or a NUL is
// refused with 400 before anything else is looked at: the library joins
// folded lines and cuts values at a NUL, so such a head could mean one thing
// here and another to a proxy in front.
//
// Before answering, the Host a request names is checked, so that a web page
// in a browser on this computer cannot read the endpoints through a name it
// controls (DNS rebinding): see HostAllowed.
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "publish/PublishFormats.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace tavlo {

inline constexpr int KPublishMostPlaces = 1024;
// Descriptors kept for the cycle beside what is open when publishing starts:
// the fetch (its socket and the HTTP library's own), the page copy, the data
// log, the error log and its rotation, the settings. A cycle was seen to take
// no more than three at once.
inline constexpr int KPublishCycleDescriptors = 16;
inline constexpr int KPublishMaxConnectionsPerAddress = 8;
inline constexpr int KPublishFloodCalmMs = 10 * 60 * 1000;
inline constexpr int KPublishConnectionMemory = 16384;  // per connection, request head included
inline constexpr int KPublishMaxRequestBytes = 8192;    // a head longer than this may be refused
inline constexpr int KPublishBacklog = 4096;  // the system may take fewer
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

// How many connections may be open at once under a soft limit of
// `descriptorLimit` (-1: none) with `openNow` descriptors open: 0 when the
// cycle's own would not be left room.
int PublishPlacesFor(long descriptorLimit, int openNow);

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

  // Told once when a flood begins: connections are being refused or dropped.
  // The text says so in the user's words; the caller says it.
  void OnFlood(std::function<void(const std::string&)> tell) { onFlood_ = std::move(tell); }
  // Connections refused, or dropped to make room for newer ones, since the
  // start. Published as tavlo_publish_connections_refused_total.
  int64_t ConnectionsRefused() const { return refused_; }
  int Places() const { return places_; }

  // For tests and measurements: connections open now, and the most at once.
  int OpenConnections() const { return static_cast<int>(open_.size()); }
  int PeakConnections() const { return peak_; }

private:
  struct TOpen {
    int fd = -1;
    std::string address;  // the peer's address bytes: the per-address count's key
    std::chrono::steady_clock::time_point since;
    bool headDone = false;
    bool cut = false;
  };
  void Run();
  void Rearm();
  void CutOverdue();
  void Accept();
  // Drops the oldest connection without a complete head (of `address` when
  // one is given); false when there is none.
  bool DropOldestIdle(const std::string* address);
  void Cut(TOpen& o);
  void CountRefused();

  friend struct TPublishCallbacks;  // the library's calls into this object

  TSnapshotSource source_;
  TChartPng png_;
  std::string bind_;
  std::vector<std::string> hostNames_;
  MHD_Daemon* daemon_ = nullptr;
  int listen_ = -1;
  int places_ = 0;
  bool starting_ = false;
  std::string said_;  // the library's last message while it started
  std::unique_ptr<QSocketNotifier> notifier_;  // the library's epoll descriptor
  std::unique_ptr<QSocketNotifier> listening_;  // off while every place is taken
  QTimer wake_;      // the library's own timeout
  QTimer deadline_;  // the head and connection time limits
  std::unordered_map<MHD_Connection*, TOpen> open_;
  std::unordered_map<std::string, int> perAddress_;
  int peak_ = 0;
  int64_t refused_ = 0;
  std::function<void(const std::string&)> onFlood_;
  bool floodToTell_ = false;
  std::chrono::steady_clock::time_point lastRefused_{};
};

}  // namespace tavlo
