#include "publish/PublishServer.h"

#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>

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

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

// What the head of a request allows: pass it on, or answer it at once.
struct TVerdict {
  int status = 0;  // 0: a sound GET or HEAD, for the HTTP server
  const char* reason = "";
};

// Reads the head strictly: only what every browser and scraper sends gets
// through, so Qt's parser never meets a request it would choke on.
TVerdict VetHead(std::string_view head) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  while (from < head.size()) {
    size_t nl = head.find('\n', from);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(from, nl - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    from = nl + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.empty()) return {400, "An empty request.\n"};

  const std::string_view request = lines[0];
  const size_t sp1 = request.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : request.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || request.find(' ', sp2 + 1) != std::string_view::npos)
    return {400, "The request line is not METHOD PATH VERSION.\n"};
  const std::string_view method = request.substr(0, sp1);
  const std::string_view target = request.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = request.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return {400, "The method is not a name in capitals.\n"};
  if (target.empty() || target[0] != '/' ||
      !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7F; }))
    return {400, "The path is not a plain path.\n"};
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return {400, "Only HTTP/1.0 and HTTP/1.1 are spoken.\n"};

  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return {400, "A header line has no name.\n"};
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (!std::all_of(name.begin(), name.end(), IsTokenChar)) return {400, "A header name is not a token.\n"};
    if (!std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); }))
      return {400, "A header value holds a control or 8-bit character.\n"};
    std::string_view trimmed = value;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
    // Nothing served here takes a body, and nothing changes protocol.
    if (EqualsNoCase(name, "Content-Length") && trimmed != "0") return {400, "No request body is taken.\n"};
    if (EqualsNoCase(name, "Transfer-Encoding")) return {400, "No request body is taken.\n"};
    if (EqualsNoCase(name, "Upgrade")) return {400, "No protocol change is offered.\n"};
  }
  if (method != "GET" && method != "HEAD") return {405, "Only GET and HEAD are served.\n"};
  return {};
}

QByteArray RawAnswer(int status, const char* body) {
  const QByteArray b(body);
  QByteArray r = "HTTP/1.1 " + QByteArray::number(status) + " " + ReasonPhrase(status) +
                 "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + QByteArray::number(b.size()) +
                 "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  if (status == 405) r += "Allow: GET, HEAD\r\n";
  return r + "\r\n" + b;
}
}  // namespace

bool IsListenAddress(const std::string& text) {
  QHostAddress address;
  return !text.empty() && address.setAddress(QString::fromStdString(text));
}

int PublishConnectionLimitMs() { return g_connectionLimitMs; }
void SetPublishConnectionLimitMsForTests(int ms) { g_connectionLimitMs = ms > 0 ? ms : KPublishConnectionLimitMs; }

TPublishAnswer AnswerFor(const std::string& method, const std::string& path, const TSnapshotSource& source,
                         TChartPng& png) {
  if (method != "GET" && method != "HEAD") return {405, "text/plain; charset=utf-8", "Only GET and HEAD are served.\n"};
  if (path == "/") return {200, "text/html; charset=utf-8", QByteArray::fromStdString(PageHtml(source()))};
  if (path == "/metrics") return {200, KMetricsContentType, QByteArray::fromStdString(MetricsText(source()))};
  if (path == "/readings.json")
    return {200, "application/json", QByteArray::fromStdString(ReadingsJson(source()))};
  if (path == "/chart.png") {
    QByteArray bytes = png.Png(source().chart);
    if (bytes.isEmpty()) return {503, "text/plain; charset=utf-8", "The chart is not drawn yet.\n"};
    return {200, "image/png", bytes};
  }
  return {404, "text/plain; charset=utf-8", "Not found.\n"};
}

// One accepted connection and how far it got.
class TPublishListener::TConnection : public QTcpSocket {
public:
  using QTcpSocket::QTcpSocket;
  enum class TStage { Vetting, HandingOver, HandedOver, Answered } stage = TStage::Vetting;
};

TPublishListener::TPublishListener(QObject* parent) : QTcpServer(parent) {
  setListenBacklogSize(KPublishBacklog);
}

int TPublishListener::OpenConnections() const {
  return static_cast<int>(std::count_if(open_.begin(), open_.end(), [](const auto& p) { return !p.isNull(); }));
}

bool TPublishListener::Full() {
  open_.erase(std::remove_if(open_.begin(), open_.end(), [](const auto& p) { return p.isNull(); }), open_.end());
  return static_cast<int>(open_.size()) >= KPublishMaxConnections;
}

void TPublishListener::incomingConnection(qintptr handle) {
  auto* c = new TConnection(this);
  // Never more than a request head is held for a connection.
  c->setReadBufferSize(KPublishMaxRequestBytes);
  if (!c->setSocketDescriptor(handle)) {
    delete c;
    return;
  }
  if (Full()) {
    // The rest wait in the system's queue, not in this program: stop
    // accepting until a place frees up. What this round already took waits
    // here.
    pauseAccepting();
    waiting_.push_back(c);
    return;
  }
  Admit(c);
}

void TPublishListener::AdmitWaiting() {
  waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), [](const auto& p) { return p.isNull(); }),
                 waiting_.end());
  while (!Full() && !waiting_.empty()) {
    TConnection* c = waiting_.front();
    waiting_.erase(waiting_.begin());
    Admit(c);
  }
  if (!Full() && waiting_.empty()) resumeAccepting();
}

QTcpSocket* TPublishListener::nextPendingConnection() {
  QTcpSocket* s = QTcpServer::nextPendingConnection();
  // Taking a connection turns accepting back on; it stays off while full.
  if (Full()) pauseAccepting();
  return s;
}

void TPublishListener::Admit(TConnection* c) {
  open_.push_back(c);
  peak_ = std::max(peak_, static_cast<int>(open_.size()));
  connect(c, &QIODevice::readyRead, this, [this, c] {
    switch (c->stage) {
      case TConnection::TStage::Vetting: Vet(c); break;
      case TConnection::TStage::HandingOver: break;  // the HTTP server reads it now
      case TConnection::TStage::HandedOver:
      case TConnection::TStage::Answered:
        // One request per connection: whatever follows the answer is dropped
        // unread, parser and all.
        disconnect(c, &QIODevice::readyRead, nullptr, nullptr);
        c->abort();
        c->deleteLater();
        break;
    }
  });
  connect(c, &QAbstractSocket::disconnected, c, &QObject::deleteLater);
  // A place is free: let the next one in, once the deletion is over.
  connect(c, &QObject::destroyed, this,
          [this] { QMetaObject::invokeMethod(this, [this] { AdmitWaiting(); }, Qt::QueuedConnection); });
  // Whatever else happens, the connection ends by this time. The timer
  // belongs to the listener, so nothing done to the socket can stop it.
  QTimer::singleShot(PublishConnectionLimitMs(), this, [this, p = QPointer<TConnection>(c)] {
    if (p) {
      disconnect(p, &QIODevice::readyRead, nullptr, nullptr);
      p->abort();
      p->deleteLater();
    }
    AdmitWaiting();
  });
  if (c->bytesAvailable() > 0) Vet(c);
}

void TPublishListener::Vet(TConnection* c) {
  const QByteArray buffered = c->peek(KPublishMaxRequestBytes);
  qsizetype end = buffered.indexOf("\r\n\r\n");
  qsizetype headLen = end < 0 ? -1 : end + 4;
  const qsizetype lf = buffered.indexOf("\n\n");
  if (lf >= 0 && (headLen < 0 || lf + 2 < headLen)) headLen = lf + 2;
  if (headLen < 0) {
    if (buffered.size() >= KPublishMaxRequestBytes) Refuse(c, 431, "The request head is too long.\n");
    return;  // the rest of the head is still to come
  }
  TVerdict v = VetHead(std::string_view(buffered.constData(), static_cast<size_t>(headLen)));
  if (v.status == 0 && headLen != buffered.size()) v = {400, "One request per connection, without a body.\n"};
  if (v.status != 0) {
    Refuse(c, v.status, v.reason);
    return;
  }
  c->stage = TConnection::TStage::HandingOver;
  QPointer<TConnection> alive(c);
  // The HTTP server takes it from the pending connections at once.
  addPendingConnection(c);
  emit newConnection();
  // The head is already here, so the HTTP server would wait for news that
  // never comes; tell it there is something to read.
  if (alive) emit alive->readyRead();
  if (alive) alive->stage = TConnection::TStage::HandedOver;
}

void TPublishListener::Refuse(TConnection* c, int status, const char* reason) {
  c->stage = TConnection::TStage::Answered;
  c->write(RawAnswer(status, reason));
  c->disconnectFromHost();
}

TPublishServer::TPublishServer(TSnapshotSource source, QObject* parent)
    : QAbstractHttpServer(parent), source_(std::move(source)) {}

TPublishServer::~TPublishServer() = default;

std::string TPublishServer::Listen(const std::string& bindAddress, uint16_t port) {
  QHostAddress address;
  if (!IsListenAddress(bindAddress) || !address.setAddress(QString::fromStdString(bindAddress)))
    return "\"" + bindAddress + "\" is not an address.";
  auto* listener = new TPublishListener(this);
  if (!listener->listen(address, port)) {
    const std::string why = listener->errorString().toStdString();
    delete listener;
    return why;
  }
  bind(listener);
  listener_ = listener;
  return std::string();
}

uint16_t TPublishServer::Port() const { return listener_ ? listener_->serverPort() : 0; }

int TPublishServer::OpenConnections() const { return listener_ ? listener_->OpenConnections() : 0; }
int TPublishServer::PeakConnections() const { return listener_ ? listener_->PeakConnections() : 0; }

bool TPublishServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  const auto m = request.method();
  const bool head = m == QHttpServerRequest::Method::Head;
  const std::string method = m == QHttpServerRequest::Method::Get ? "GET" : head ? "HEAD" : "OTHER";
  const TPublishAnswer a = AnswerFor(method, request.url().path().toStdString(), source_, png_);
  QHttpServerResponder r = makeResponder(request, socket);
  r.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(a.status));
  r.writeHeader("Content-Type", QByteArray::fromStdString(a.contentType));
  r.writeHeader("Content-Length", QByteArray::number(a.body.size()));
  r.writeHeader("Cache-Control", "no-store");
  if (a.status == 405) r.writeHeader("Allow", "GET, HEAD");
  r.writeHeader("Connection", "close");
  r.writeBody(head ? QByteArray() : a.body);
  socket->disconnectFromHost();
  return true;
}

void TPublishServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
  // handleRequest answers everything; this is only here because it must be.
  (void)request;
  socket->abort();
}

}  // namespace tavlo
