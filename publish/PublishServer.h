#pragma once
// The published endpoints, served by Qt's HTTP server on the GUI thread's
// event loop: no threads, no locks. Each answer is built from a snapshot
// taken at the moment of the request.
//
//   /               the live page
//   /metrics        Prometheus text format 0.0.4
//   /readings.json  the same numbers in JSON
//   /chart.png      the strip chart's pixels
//
// GET and HEAD only (anything else 405), unknown paths 404, nothing from the
// file system. One request per connection.
//
// A client may never hold the GUI thread or memory for long, whatever it
// sends or fails to send: at most KPublishMaxConnections connections are
// served at once (while that many are open the listener stops accepting, and
// the rest wait in the system's queue of KPublishBacklog), a request head is
// read only up to KPublishMaxRequestBytes, and a connection that has not been
// answered and closed within the time limit is dropped. Only a complete,
// well-formed GET or HEAD head without a body reaches Qt's request parser
// (Qt 6.4's parser keeps a whole request in memory and loses track of a
// connection whose request it cannot parse); the listener answers anything
// else itself.
#include <QAbstractHttpServer>
#include <QPointer>
#include <QTcpServer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "publish/PublishFormats.h"

class QTcpSocket;

namespace tavlo {

inline constexpr int KPublishMaxConnections = 16;
inline constexpr int KPublishMaxRequestBytes = 8192;
inline constexpr int KPublishBacklog = 32;
inline constexpr int KPublishConnectionLimitMs = 5000;

// How long a connection may live; tests shorten it.
int PublishConnectionLimitMs();
void SetPublishConnectionLimitMsForTests(int ms);

// One HTTP answer as the server writes it.
struct TPublishAnswer {
  int status = 200;
  std::string contentType;
  QByteArray body;
};

using TSnapshotSource = std::function<TPublishSnapshot()>;

// Whether the text is an address the server can listen on (an IPv4 or IPv6
// address, not a host name).
bool IsListenAddress(const std::string& text);

// What a request gets: the routing, kept apart from the sockets.
TPublishAnswer AnswerFor(const std::string& method, const std::string& path, const TSnapshotSource& source,
                         TChartPng& png);

class TPublishListener;

class TPublishServer : public QAbstractHttpServer {
  Q_OBJECT
public:
  explicit TPublishServer(TSnapshotSource source, QObject* parent = nullptr);
  ~TPublishServer() override;

  // Starts listening; the empty text on success, else why not.
  std::string Listen(const std::string& bindAddress, uint16_t port);
  uint16_t Port() const;

  // For tests and measurements: connections open now, and the most at once.
  int OpenConnections() const;
  int PeakConnections() const;

protected:
  bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
  void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
  TSnapshotSource source_;
  TChartPng png_;
  TPublishListener* listener_ = nullptr;  // owned by the HTTP server once bound
};

// Accepts connections, holds back the ones over the limit, and passes a
// request on to the HTTP server only once its head is complete and sound.
class TPublishListener : public QTcpServer {
  Q_OBJECT
public:
  explicit TPublishListener(QObject* parent = nullptr);
  QTcpSocket* nextPendingConnection() override;

  int OpenConnections() const;
  int PeakConnections() const { return peak_; }

protected:
  void incomingConnection(qintptr handle) override;

private:
  class TConnection;
  bool Full();
  void Admit(TConnection* c);
  void AdmitWaiting();
  void Vet(TConnection* c);
  void Refuse(TConnection* c, int status, const char* reason);

  std::vector<QPointer<TConnection>> open_;
  std::vector<QPointer<TConnection>> waiting_;  // accepted while full
  int peak_ = 0;
};

}  // namespace tavlo
