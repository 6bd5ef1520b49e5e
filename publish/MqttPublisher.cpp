/*
 * Keeps one MQTT connection alive from the Qt event loop and pushes readings, availability and
 * discovery configurations through it. Start leads through Resolve and Connect to the sign-in;
 * socket notifiers and a one-second timer then drive libmosquitto, and AfterCall judges the result
 * of each such step. Messages wait in control_ or readings_, move to inFlight_ in Pump and leave
 * on the broker's acknowledgement in Acked. Lost is the common way out of a failure: it drops the
 * client, puts unacknowledged messages back and plans the next attempt. Stop is final.
 */
#include "publish/MqttPublisher.h"

#include <mosquitto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <QHostAddress>
#include <QHostInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>

#include "datalog/ErrorLog.h"
#include "platform/FileSystem.h"

namespace tavlo {

namespace {

using TClock = std::chrono::steady_clock;

// Around every call into libmosquitto: SIGPIPE held blocked for this thread
// (the library writes with write(2), so a broker gone away would end the
// process), one the call raised taken away, and the process's disposition
// put back as it was (making a client sets it to ignored). errno as the
// call left it.
class TLibraryCall {
public:
  // Blocks the signal before the library runs and notes whether one was already pending, because
  // such a signal belongs to someone else and must survive the destructor.
  TLibraryCall() {
    ::sigaction(SIGPIPE, nullptr, &disposition_);
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &mask_);
    sigset_t pending;
    sigemptyset(&pending);
    pendingBefore_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);
  }
  ~TLibraryCall() {
    // Saved before anything else here can overwrite it. Connect depends on this when it reads
    // errno after the guard around mosquitto_new has gone.
    const int callErrno = errno;
    ::sigaction(SIGPIPE, &disposition_, nullptr);
    sigset_t pending;
    sigemptyset(&pending);
    if (!pendingBefore_ && ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      // The zero timeout takes the pending signal without waiting. It has to be gone before the
      // old mask returns, or it would be delivered at that moment.
      const timespec none{};
      ::sigtimedwait(&pipe_, nullptr, &none);
    }
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    errno = callErrno;
  }
  TLibraryCall(const TLibraryCall&) = delete;
  TLibraryCall& operator=(const TLibraryCall&) = delete;

private:
  struct sigaction disposition_ {};
  sigset_t pipe_{}, mask_{};
  bool pendingBefore_ = false;
};

void InitLibrary() {
  // A function-local static, so the library is set up once however many publishers are made.
  static const bool done = [] {
    TLibraryCall call;
    mosquitto_lib_init();
    return true;
  }();
  (void)done;
}

// The slot of a TLS context in which MakeTlsContext leaves its TMqttTls. The callbacks get only
// OpenSSL's own objects and find their way back through it.
int ServerNameIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

TMqttTls* TlsOf(const SSL* ssl) {
  return static_cast<TMqttTls*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ServerNameIndex()));
}

// The handshake names the broker as [MQTT] Host does, not by the address the
// library was given.
void SetServerName(const SSL* ssl, int where, int) {
  // OpenSSL calls this for many events. The name must be set at the start of the handshake, before
  // the first message that carries it is written.
  if (!(where & SSL_CB_HANDSHAKE_START)) return;
  const TMqttTls* tls = TlsOf(ssl);
  if (tls && !tls->serverName.empty()) SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), tls->serverName.c_str());
}

// Why the certificate was not accepted, kept for the message: the library
// lets go of the connection (and its record of it) before saying it failed.
int NoteVerifyResult(int ok, X509_STORE_CTX* store) {
  // The verdict is returned unchanged, so noting the error never lets a certificate through. Only
  // the first error is kept; ReasonOf turns it into text.
  if (ok) return ok;
  const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (TMqttTls* tls = ssl ? TlsOf(ssl) : nullptr; tls && tls->verifyError == 0)
    tls->verifyError = X509_STORE_CTX_get_error(store);
  return ok;
}

bool IsIpLiteral(const std::string& host) { return !QHostAddress(QString::fromStdString(host)).isNull(); }

std::string OpenSslError() {
  // Takes the oldest queued error and clears the rest, so a later failure does not report a
  // leftover of this one.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "TLS failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The TLS context every connection of the run uses: the CA file's (or the
// system's) certificates, TLS 1.2 at least, and the certificate checked
// against the configured name (libmosquitto's own check would compare it
// with the numeric address it is handed).
SSL_CTX* MakeTlsContext(const TMqttSettings& s, TMqttTls* state, std::string& problem) {
  // On failure returns null with the reason in problem. On success the caller owns the context,
  // and state must stay at its address as long as the context is used, since only a pointer to it
  // is stored.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    problem = "cannot set up TLS: " + OpenSslError();
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  const int loaded = s.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                      : SSL_CTX_load_verify_locations(ctx, s.caFile.c_str(), nullptr);
  if (loaded != 1) {
    problem = (s.caFile.empty() ? std::string("cannot load the system's certificates: ")
                                : "cannot load the certificates of CAFile \"" + s.caFile + "\": ") +
              OpenSslError();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NoteVerifyResult);
  SSL_CTX_set_ex_data(ctx, ServerNameIndex(), state);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  // An address is matched against the certificate's IP entries and sends no server name. A host
  // name is matched against its DNS entries, and serverName makes SetServerName send it.
  if (IsIpLiteral(s.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, s.host.c_str());
  } else {
    // A wildcard must then stand for a whole label: "*" can match, "b*" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, s.host.c_str(), 0);
    state->serverName = s.host;
    SSL_CTX_set_info_callback(ctx, SetServerName);
  }
  return ctx;
}

// Whole seconds, cut and not rounded: 1500 ms reads "1 s".
std::string Seconds(int ms) { return std::to_string(ms / 1000) + " s"; }

}  // namespace

// Nothing is connected or said yet; that begins with Start. An empty workDir leaves announcedPath_
// empty, which turns off both reading and writing of the announced topics.
TMqttPublisher::TMqttPublisher(TMqttSettings settings, std::string clientId, std::string workDir,
                               std::string version, TSay say, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), say_(std::move(say)) {
  names_.prefix = settings_.prefix;
  names_.discovery = settings_.discovery;
  names_.clientId = std::move(clientId);
  names_.version = std::move(version);
  if (!workDir.empty())
    announcedPath_ = workDir + (workDir.back() == '/' ? "" : "/") + KMqttAnnouncedFileName;
  housekeeping_ = new QTimer(this);
  housekeeping_->setInterval(1000);
  connect(housekeeping_, &QTimer::timeout, this, [this] { Housekeeping(); });
  retry_ = new QTimer(this);
  retry_->setSingleShot(true);
  connect(retry_, &QTimer::timeout, this, [this] { Resolve(); });
  // Started by HubMessage. By the time it fires the connection may be gone; then nothing is done,
  // since the next sign-in announces everything anyway.
  hubAnnounce_ = new QTimer(this);
  hubAnnounce_->setSingleShot(true);
  connect(hubAnnounce_, &QTimer::timeout, this, [this] {
    if (state_ != TState::Connected) return;
    QueueAnnouncements();
    Pump();
    WatchWrites();
  });
  InitLibrary();
  // A failure is only kept in tlsProblem_ here; Start reports it and stays off.
  if (settings_.tls) tls_ = MakeTlsContext(settings_, &tlsState_, tlsProblem_);
  ReadAnnounced();
}

TMqttPublisher::~TMqttPublisher() {
  // The client has to be gone before the context it uses is freed; Stop sees to that.
  Stop(100);
  if (tls_) SSL_CTX_free(tls_);
}

std::string TMqttPublisher::Broker() const {
  // A colon in the host means an IPv6 address, which needs brackets to keep the port apart from
  // its last group.
  const bool v6 = settings_.host.find(':') != std::string::npos;
  return (v6 ? "[" + settings_.host + "]" : settings_.host) + ":" + std::to_string(settings_.port);
}

void TMqttPublisher::Say(TMqttNote::TKind kind, const std::string& key, const std::string& text) {
  if (say_) say_({kind, key, text});
}

// ---- Devices and readings ---------------------------------------------

void TMqttPublisher::Announce(const std::vector<TDeviceView>& devices) {
  std::vector<TMqttDevice> d;
  for (const TDeviceView& v : devices) d.push_back(MqttDeviceOf(v));
  Announce(std::move(d));
}

// The new list replaces the old one. Offline it is only stored, because Connacked queues
// availability and announcements from devices_ at the next sign-in.
void TMqttPublisher::Announce(std::vector<TMqttDevice> devices) {
  std::vector<TMqttDevice> now;
  for (TMqttDevice& d : devices) {
    // What an earlier reading taught is kept when the view has no reading.
    for (TMqttChannel& c : d.channels)
      for (const TMqttDevice& old : devices_)
        if (old.name == d.name)
          for (const TMqttChannel& oc : old.channels)
            if (oc.channel == c.channel && c.dataTypeCode == 0) c.dataTypeCode = oc.dataTypeCode;
    // A device already known keeps its state; a new one counts as offline until a good fetch.
    online_.try_emplace(d.name, false);
    now.push_back(std::move(d));
  }
  devices_ = std::move(now);
  if (state_ != TState::Connected) return;
  for (const TMqttDevice& d : devices_) QueueAvailability(d.name);
  QueueAnnouncements();
  Pump();
  WatchWrites();
}

void TMqttPublisher::AfterFetch(const TCycleReading& r) {
  if (state_ == TState::Stopped || !r.tried) return;
  // A channel read and not announced yet is announced now; one whose
  // reading carries another data type code than the one announced is shown
  // in its unit from now on.
  auto device = std::find_if(devices_.begin(), devices_.end(), [&](const TMqttDevice& d) { return d.name == r.device; });
  // A device that was never announced is added with default values, so that its channels can still
  // be shown.
  if (device == devices_.end()) device = devices_.insert(devices_.end(), TMqttDevice{r.device, "", 6, {}, {}});
  bool changed = false;
  for (const TChannelValue& v : r.channels) {
    if (!v.ok) continue;
    auto c = std::find_if(device->channels.begin(), device->channels.end(),
                          [&](const TMqttChannel& m) { return m.channel == v.channel; });
    if (c == device->channels.end()) {
      device->channels.push_back({v.channel, v.name, v.unit, v.dataTypeCode});
      std::sort(device->channels.begin(), device->channels.end(),
                [](const TMqttChannel& a, const TMqttChannel& b) { return a.channel < b.channel; });
      changed = true;
    } else if (c->dataTypeCode != v.dataTypeCode) {
      c->dataTypeCode = v.dataTypeCode;
      changed = true;
    }
  }
  if (changed && state_ == TState::Connected) QueueAnnouncements();
  const bool up = r.good;
  // Only a change is queued. A new device starts at false, so its first good fetch sends "online",
  // while a failed first fetch changes nothing here.
  bool& online = online_.try_emplace(r.device, false).first->second;
  if (online != up) {
    online = up;
    QueueAvailability(r.device);
  }
  if (up) {
    std::string state = MqttStateJson(r);
    // Queued even while offline: readings wait in readings_ and are sent after the next sign-in.
    // The last flag marks a reading, which Enqueue never replaces with a newer one.
    if (!state.empty()) Enqueue({MqttStateTopic(names_, r.device), std::move(state), 1, true, true});
  }
  if (state_ == TState::Connected) {
    Pump();
    WatchWrites();
  }
}

void TMqttPublisher::QueueAvailability(const std::string& device) {
  Enqueue({MqttAvailabilityTopic(names_, device), online_[device] ? "online" : "offline", 1, true, false});
}

// Can be repeated at will: it rebuilds announcedNow_ from devices_ and queues every configuration
// again, and Enqueue replaces those still waiting. It only queues; the callers pump afterwards.
void TMqttPublisher::QueueAnnouncements() {
  announcedNow_.clear();
  // Without discovery nothing is announced, and what an earlier run with it
  // announced is taken back.
  if (!names_.discovery.empty())
    for (const TMqttDevice& d : devices_)
      for (const TMqttChannel& c : d.channels) {
        const std::string topic = MqttConfigTopic(names_, d.name, c.channel);
        announcedNow_.insert(topic);
        Enqueue({topic, MqttConfigJson(names_, d, c), 1, true, false});
      }
  if (names_.discovery.empty() && announcedBefore_.empty() && removing_.empty()) return;
  // A channel announced by an earlier run and gone from the settings: an
  // empty retained configuration makes the hub forget it. One that may still
  // come with a page is kept as it is.
  std::set<std::string> mayCome;
  if (!names_.discovery.empty())
    for (const TMqttDevice& d : devices_)
      for (const int channel : d.mayCome) mayCome.insert(MqttConfigTopic(names_, d.name, channel));
  // Sorts the topics of the earlier run once: those that may still come are kept, those announced
  // again need nothing, the rest go to removing_. The set is then emptied, so later calls go by
  // the other sets.
  for (const std::string& topic : announcedBefore_) {
    if (mayCome.count(topic))
      keptFromBefore_.insert(topic);
    else if (!announcedNow_.count(topic))
      removing_.insert(topic);
  }
  announcedBefore_.clear();
  // A channel that came back must not be removed after its new configuration was queued: the empty
  // payload has the same topic and would replace it in the queue.
  for (const std::string& topic : announcedNow_) removing_.erase(topic);
  // Queued at each call until Acked sees the empty message acknowledged and takes the topic out.
  for (const std::string& topic : removing_) Enqueue({topic, "", 1, true, false});
  // Written before the queued messages go out, so a run that ends suddenly still leaves the next
  // one a list of what the broker may hold.
  WriteAnnounced();
}

void TMqttPublisher::Enqueue(TMqttMessage m) {
  // The number gives the order in which Lost puts messages back and tells Acked which readings had
  // waited.
  m.seq = ++seq_;
  if (m.reading) {
    readings_.push_back(std::move(m));
  } else {
    // The older message for the topic goes and the new one joins at the end. With "online" waiting
    // and "offline" queued after it, only "offline" is sent.
    std::erase_if(control_, [&](const TMqttMessage& c) { return c.topic == m.topic; });
    control_.push_back(std::move(m));
  }
  // All three stores count towards the limit, but only waiting readings are dropped, oldest first.
  // With none waiting the loop ends, even if the total is still above the limit.
  while (control_.size() + readings_.size() + inFlight_.size() > KMqttQueueMax && !readings_.empty()) {
    // A dropped reading is never acknowledged, so it has to leave the count of those waited for.
    if (readings_.front().seq <= waitedUpTo_ && waitedLeft_ > 0) --waitedLeft_;
    readings_.pop_front();
    ++dropped_;
    ++droppedThisOutage_;
    // Said once until EndTrouble resets the flag, not for every reading dropped.
    if (!fullSaid_) {
      fullSaid_ = true;
      troubleKeys_.insert("mqtt: queue full");
      Say(TMqttNote::TKind::Trouble, "mqtt: queue full",
          "MQTT: " + std::to_string(KMqttQueueMax) + " messages wait for broker " + Broker() +
              "; from now on the oldest readings waiting are dropped (the data log keeps them all)");
    }
  }
}

// ---- The connection ------------------------------------------------------

void TMqttPublisher::Start() {
  // Works once: any later call, also after Stop, finds another state and does nothing.
  if (state_ != TState::Idle) return;
  if (settings_.tls && !tls_) {
    // Nothing can be done about it in this run.
    state_ = TState::Stopped;
    Say(TMqttNote::TKind::Trouble, "mqtt: tls", "MQTT is off: " + tlsProblem_);
    return;
  }
  Resolve();
}

// Runs for the first attempt and again whenever retry_ fires, so a name is looked up afresh and a
// broker that moved is found. A numeric host skips the lookup.
void TMqttPublisher::Resolve() {
  if (state_ == TState::Stopped) return;
  addresses_.clear();
  nextAddress_ = 0;
  if (IsIpLiteral(settings_.host)) {
    addresses_.push_back(settings_.host);
    Connect();
    return;
  }
  state_ = TState::Resolving;
  lookupId_ = QHostInfo::lookupHost(QString::fromStdString(settings_.host), this,
                                    [this](const QHostInfo& info) { Resolved(info); });
}

void TMqttPublisher::Resolved(const QHostInfo& info) {
  lookupId_ = -1;
  // An answer that arrives when no lookup is awaited any more is ignored.
  if (state_ != TState::Resolving) return;
  // IPv4 first: a broker listening on one family most often listens there.
  for (const bool v4 : {true, false})
    for (const QHostAddress& a : info.addresses())
      if ((a.protocol() == QAbstractSocket::IPv4Protocol) == v4) addresses_.push_back(a.toString().toStdString());
  if (info.error() != QHostInfo::NoError || addresses_.empty()) {
    Lost("its address cannot be found (" +
         (info.error() == QHostInfo::NoError ? std::string("no address") : info.errorString().toStdString()) + ")");
    return;
  }
  Connect();
}

void TMqttPublisher::Connect() {
  if (nextAddress_ >= addresses_.size()) {
    Lost("no address to connect to");
    return;
  }
  // The index moves on before the attempt, so that Lost can call Connect again and reach the next
  // address.
  address_ = addresses_[nextAddress_++];
  connackCame_ = disconnected_ = false;
  // Otherwise a certificate error of the previous address could be given as the reason for this
  // one's failure.
  tlsState_.verifyError = 0;
  {
    TLibraryCall call;
    // A clean session: the broker keeps nothing for this client between connections, and what was
    // unacknowledged is sent again from the queues here. The last argument is what the static
    // callbacks get back as self.
    mosq_ = mosquitto_new(names_.clientId.c_str(), true, this);
  }
  if (!mosq_) {
    Lost(std::string("cannot make a client: ") + std::strerror(errno));
    return;
  }
  mosquitto_connect_callback_set(mosq_, &TMqttPublisher::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &TMqttPublisher::OnDisconnect);
  mosquitto_publish_callback_set(mosq_, &TMqttPublisher::OnPublish);
  mosquitto_message_callback_set(mosq_, &TMqttPublisher::OnMessage);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  // The library's window equals the one Pump keeps, so messages handed over are not held back in a
  // second queue inside the library.
  mosquitto_max_inflight_messages_set(mosq_, static_cast<unsigned int>(KMqttInFlight));
  if (!settings_.user.empty())
    mosquitto_username_pw_set(mosq_, settings_.user.c_str(),
                              settings_.password.empty() ? nullptr : settings_.password.c_str());
  const std::string status = MqttStatusTopic(names_);
  // The will travels with the sign-in, so it must be set before connecting. The 7 is the length of
  // "offline"; it is retained like the "online" that Connacked sends to the same topic.
  mosquitto_will_set(mosq_, status.c_str(), 7, "offline", 1, true);
  if (tls_) {
    mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, tls_);
    // Keeps the library from applying its own defaults to the context made in MakeTlsContext.
    mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
  }
  // Set before the call, because Lost tries the next address only when it finds this state.
  state_ = TState::Connecting;
  connectStarted_ = TClock::now();
  int rc = 0, err = 0;
  {
    TLibraryCall call;
    rc = mosquitto_connect_async(mosq_, address_.c_str(), settings_.port, settings_.keepalive);
    // Read at once, before another call can change errno; ReasonOf needs it for MOSQ_ERR_ERRNO.
    err = errno;
  }
  const int fd = rc == MOSQ_ERR_SUCCESS ? mosquitto_socket(mosq_) : -1;
  if (fd < 0) {
    Lost(ReasonOf(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_NO_CONN : rc, err));
    return;
  }
  // Bound to this one socket. Every connection makes its own pair and DropClient ends them.
  readable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  connect(readable_.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
  writable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
  connect(writable_.get(), &QSocketNotifier::activated, this, [this] { OnWritable(); });
  housekeeping_->start();
  WatchWrites();
}

void TMqttPublisher::OnReadable() {
  if (!mosq_) return;
  int rc = 0, err = 0;
  {
    TLibraryCall call;
    // The callbacks run inside this call: Acked and HubMessage do their work at once, while the
    // sign-in's answer and a disconnect are only flagged for AfterCall.
    rc = mosquitto_loop_read(mosq_, 1);
    err = errno;
  }
  AfterCall(rc, err);
}

void TMqttPublisher::OnWritable() {
  if (!mosq_) return;
  int rc = 0, err = 0;
  {
    TLibraryCall call;
    rc = mosquitto_loop_write(mosq_, 1);
    err = errno;
  }
  AfterCall(rc, err);
}

void TMqttPublisher::Housekeeping() {
  if (!mosq_) return;
  // A broker that lets a sign-in wait longer than a keepalive is as silent
  // as one that stops answering its pings.
  const int limit = std::min(KMqttConnectTimeoutSeconds, settings_.keepalive);
  if (state_ == TState::Connecting && TClock::now() - connectStarted_ > std::chrono::seconds(limit)) {
    Lost("no answer to the sign-in within " + std::to_string(limit) + " s");
    return;
  }
  int rc = 0, err = 0;
  {
    TLibraryCall call;
    // Sends the keepalive pings and notices when they go unanswered, which no socket event would
    // tell.
    rc = mosquitto_loop_misc(mosq_);
    err = errno;
  }
  AfterCall(rc, err);
}

void TMqttPublisher::AfterCall(int rc, int callErrno) {
  // Looked at before rc: a broker that refuses the sign-in may close the connection in the same
  // step, and its refusal says more than a lost connection.
  if (connackCame_) {
    connackCame_ = false;
    Connacked(connackRc_);
    // A refusal went through Lost, which destroyed the client; rc belongs to that client and must
    // not be judged again.
    if (!mosq_) return;
  }
  if (rc == MOSQ_ERR_KEEPALIVE && state_ == TState::Connecting) {
    // The library's own clock ran out first.
    Lost("no answer to the sign-in within " + std::to_string(std::min(KMqttConnectTimeoutSeconds, settings_.keepalive)) +
         " s");
    return;
  }
  // The library can report success although the connection ended in the call; the flag from
  // OnDisconnect catches that.
  if (rc != MOSQ_ERR_SUCCESS || disconnected_) {
    Lost(ReasonOf(rc == MOSQ_ERR_SUCCESS ? MOSQ_ERR_CONN_LOST : rc, callErrno));
    return;
  }
  // An acknowledgement may have made room in the window. Pump can itself end in Lost, which is why
  // WatchWrites checks for a client first.
  Pump();
  WatchWrites();
}

// Writes are watched only while the library has bytes for the socket, and
// not while a TLS handshake waits for the broker: the socket is writable
// then, and watching it would spin.
void TMqttPublisher::WatchWrites() {
  // To be called after anything that may have given the library bytes to send; otherwise they
  // would wait until some other event brings AfterCall.
  if (!mosq_ || !writable_) return;
  bool want = mosquitto_want_write(mosq_);
  if (want && tls_)
    if (auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq_)); ssl && !SSL_is_init_finished(ssl) && SSL_want_read(ssl))
      want = false;
  writable_->setEnabled(want);
}

void TMqttPublisher::Connacked(int rc) {
  if (rc != 0) {
    // Another address of the same broker would refuse it as well.
    Lost(std::string("the broker refused the sign-in (") + mosquitto_connack_string(rc) + ")", false);
    return;
  }
  state_ = TState::Connected;
  connectedAt_ = TClock::now();
  if (!names_.discovery.empty()) {
    const std::string hub = MqttHubStatusTopic(names_);
    TLibraryCall call;
    mosquitto_subscribe(mosq_, nullptr, hub.c_str(), 0);
  }
  // Replaces the retained "offline" that an earlier will or Stop may have left on the broker.
  Enqueue({MqttStatusTopic(names_), "online", 1, true, false});
  for (const TMqttDevice& d : devices_) QueueAvailability(d.name);
  QueueAnnouncements();
  // Marks the readings that waited through the outage. With 7, 9 and 12 queued the mark is 12 and
  // three are awaited; a later reading 15 is not counted when it is acknowledged.
  waitedUpTo_ = readings_.empty() ? 0 : readings_.back().seq;
  waited_ = waitedLeft_ = static_cast<int64_t>(readings_.size());
  // Plain news is for a first connection without trouble before it; otherwise EndTrouble reports
  // the return.
  if (!everConnected_ && troubleKeys_.empty())
    Say(TMqttNote::TKind::News, "mqtt", "MQTT connected to broker " + Broker() + " as " + names_.clientId);
  everConnected_ = true;
  if (waitedLeft_ == 0) EndTrouble();
}

// Said once the readings that waited are all with the broker.
void TMqttPublisher::EndTrouble() {
  if (troubleKeys_.empty()) return;
  std::string text = "MQTT connected to broker " + Broker();
  text += waited_ == 0 ? std::string(" again") : "; " + std::to_string(waited_) + " readings that waited were sent";
  if (droppedThisOutage_ > 0)
    text += "; " + std::to_string(droppedThisOutage_) + " older ones were dropped while the queue was full";
  // Every kind of trouble said needs its own end, but the text goes with the first key only and
  // the others end with an empty one.
  const std::set<std::string> keys = std::move(troubleKeys_);
  troubleKeys_.clear();
  bool first = true;
  for (const std::string& key : keys) {
    Say(TMqttNote::TKind::Over, key, first ? text : std::string());
    first = false;
  }
  droppedThisOutage_ = 0;
  fullSaid_ = false;
  waited_ = 0;
}

void TMqttPublisher::Lost(const std::string& why, bool tryAnotherAddress) {
  // Both are read now because the state changes below, and they decide about the next address and
  // the backoff.
  const bool wasConnected = state_ == TState::Connected;
  const bool beforeSignIn = state_ == TState::Connecting;
  DropClient();
  // What the broker had not acknowledged goes back to the front, in order.
  std::vector<TMqttMessage> back;
  for (auto& [mid, m] : inFlight_) back.push_back(std::move(m));
  inFlight_.clear();
  // Newest first, since each is pushed to the front: with 4 and 5 in flight and 6 waiting, 5 and
  // then 4 go in, giving 4, 5, 6.
  std::sort(back.begin(), back.end(), [](const TMqttMessage& a, const TMqttMessage& b) { return a.seq > b.seq; });
  for (TMqttMessage& m : back) {
    // A reading always returns to its queue. Another message returns only if no newer one for its
    // topic is waiting, as the older payload would otherwise be sent after being superseded.
    if (m.reading) {
      readings_.push_front(std::move(m));
    } else if (std::none_of(control_.begin(), control_.end(), [&](const TMqttMessage& c) { return c.topic == m.topic; })) {
      control_.insert(control_.begin(), std::move(m));
    }
  }
  if (state_ == TState::Stopped) return;
  // Another address of the broker's name is tried at once.
  if (beforeSignIn && tryAnotherAddress && nextAddress_ < addresses_.size()) {
    Connect();
    return;
  }
  state_ = TState::Waiting;
  // Only a connection that held for ten seconds resets the wait. A broker that accepts and drops
  // at once would otherwise be tried at the shortest interval for ever.
  if (wasConnected && TClock::now() - connectedAt_ >= std::chrono::seconds(10)) backoffMs_ = KMqttBackoffFirstMs;
  // Said before the wait is doubled, so the text names the delay that is really used now.
  Trouble(why);
  retry_->start(backoffMs_);
  backoffMs_ = std::min(backoffMs_ * 2, KMqttBackoffMaxMs);
}

void TMqttPublisher::Trouble(const std::string& why) {
  // Failures with the same key are said once until EndTrouble clears the keys, so repeated
  // attempts do not fill the log.
  const std::string key = "mqtt: " + KindOfText(why);
  if (troubleKeys_.count(key)) return;
  troubleKeys_.insert(key);
  Say(TMqttNote::TKind::Trouble, key,
      "MQTT broker " + Broker() + ": " + why + "; trying again in " + Seconds(backoffMs_) +
          ", then less and less often, up to every " + Seconds(KMqttBackoffMaxMs) +
          "; readings wait meanwhile (at most " + std::to_string(KMqttQueueMax) + " messages)");
}

void TMqttPublisher::DropClient() {
  housekeeping_->stop();
  // The notifiers go before the library closes their descriptor.
  readable_.reset();
  writable_.reset();
  if (mosq_) {
    TLibraryCall call;
    mosquitto_destroy(mosq_);
  }
  mosq_ = nullptr;
  // The flags speak of the destroyed client and must not be taken for the next one's.
  connackCame_ = disconnected_ = false;
}

std::string TMqttPublisher::ReasonOf(int rc, int callErrno) const {
  switch (rc) {
    case MOSQ_ERR_ERRNO: {
      std::string s = callErrno != 0 ? std::strerror(callErrno) : "the connection failed";
      // The text follows a colon in the message: "Connection refused" becomes "connection
      // refused".
      if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
      return s;
    }
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN: return "the connection was lost";
    case MOSQ_ERR_KEEPALIVE: return "no answer within the keepalive";
    case MOSQ_ERR_PROTOCOL: return "the broker does not speak MQTT as expected";
    case MOSQ_ERR_TLS: {
      // The noted certificate error is more exact than OpenSSL's queue, which is cleared so that
      // it does not turn up in a later message.
      if (tlsState_.verifyError != 0) {
        ERR_clear_error();
        return std::string("its certificate is not accepted (") + X509_verify_cert_error_string(tlsState_.verifyError) +
               ")";
      }
      return "TLS: " + OpenSslError();
    }
    default: return mosquitto_strerror(rc);
  }
}

// Fills the window up to KMqttInFlight. Control messages go first, so after a sign-in the
// configurations are sent before the readings that waited.
void TMqttPublisher::Pump() {
  while (state_ == TState::Connected && mosq_ && inFlight_.size() < KMqttInFlight &&
         (!control_.empty() || !readings_.empty())) {
    const bool fromControl = !control_.empty();
    TMqttMessage m = fromControl ? std::move(control_.front()) : std::move(readings_.front());
    if (fromControl)
      control_.erase(control_.begin());
    else
      readings_.pop_front();
    int mid = 0, rc = 0, err = 0;
    {
      TLibraryCall call;
      rc = mosquitto_publish(mosq_, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                             m.payload.empty() ? nullptr : m.payload.data(), m.qos, m.retain);
      err = errno;
    }
    // The message goes back to the front of its own queue before Lost runs. Lost may replace or
    // remove the client, so nothing may be done with it after that.
    if (rc != MOSQ_ERR_SUCCESS) {
      if (fromControl)
        control_.insert(control_.begin(), std::move(m));
      else
        readings_.push_front(std::move(m));
      Lost(ReasonOf(rc, err));
      return;
    }
    // Kept under the library's message id, by which the acknowledgement finds it, and held whole
    // so that Lost can queue it again.
    inFlight_.emplace(mid, std::move(m));
  }
}

void TMqttPublisher::Acked(int mid) {
  const auto it = inFlight_.find(mid);
  if (it == inFlight_.end()) return;
  ++sent_;
  const TMqttMessage& m = it->second;
  // An acknowledged empty payload is a removal the broker has taken, so the topic no longer needs
  // to be remembered for a later run.
  if (m.payload.empty() && removing_.erase(m.topic)) WriteAnnounced();
  // Worked out before the erase, which ends the life of the message m refers to.
  const bool waited = m.reading && m.seq <= waitedUpTo_ && waitedLeft_ > 0;
  inFlight_.erase(it);
  if (waited && --waitedLeft_ == 0) EndTrouble();
}

void TMqttPublisher::HubMessage(const mosquitto_message& m) {
  if (!m.topic || MqttHubStatusTopic(names_) != m.topic) return;
  // The payload comes with a length and not as a terminated string. Each "online" starts the
  // single-shot timer afresh, so several in quick succession lead to one announcement.
  const std::string payload(static_cast<const char*>(m.payload), static_cast<size_t>(std::max(0, m.payloadlen)));
  // The hub came back (or started): it has forgotten what it was told.
  if (payload == "online") hubAnnounce_->start(KMqttHubAnnounceDelayMs);
}

// Only notes the answer: this runs inside a library call, and a refusal leads to Lost, which
// destroys the very client that is calling.
void TMqttPublisher::OnConnect(mosquitto*, void* self, int rc) {
  auto* p = static_cast<TMqttPublisher*>(self);
  p->connackCame_ = true;
  p->connackRc_ = rc;
}
void TMqttPublisher::OnDisconnect(mosquitto*, void* self, int) { static_cast<TMqttPublisher*>(self)->disconnected_ = true; }
void TMqttPublisher::OnPublish(mosquitto*, void* self, int mid) { static_cast<TMqttPublisher*>(self)->Acked(mid); }
void TMqttPublisher::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  if (m) static_cast<TMqttPublisher*>(self)->HubMessage(*m);
}

// Sends the farewells for at most withinMs and then drops the client. Readings still queued are
// not sent. A second call does nothing, so the destructor may follow an explicit Stop.
void TMqttPublisher::Stop(int withinMs) {
  if (state_ == TState::Stopped) return;
  const auto deadline = TClock::now() + std::chrono::milliseconds(withinMs);
  retry_->stop();
  hubAnnounce_->stop();
  if (lookupId_ >= 0) QHostInfo::abortHostLookup(lookupId_);
  lookupId_ = -1;
  if (state_ == TState::Connected && mosq_) {
    // Outside the window of acknowledged messages, so that nothing waiting
    // holds them back; the broker takes them before the disconnect.
    TLibraryCall call;
    for (const TMqttDevice& d : devices_) {
      const std::string topic = MqttAvailabilityTopic(names_, d.name);
      mosquitto_publish(mosq_, nullptr, topic.c_str(), 7, "offline", 0, true);
    }
    // Said explicitly because a broker discards the will of a client that disconnects properly.
    const std::string status = MqttStatusTopic(names_);
    mosquitto_publish(mosq_, nullptr, status.c_str(), 7, "offline", 0, true);
    mosquitto_disconnect(mosq_);
    const int fd = mosquitto_socket(mosq_);
    while (fd >= 0 && mosquitto_want_write(mosq_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      // The deadline covers the whole loop, so each wait gets only the time that is left; a
      // timeout or an error ends the attempt.
      if (left <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      if (mosquitto_loop_write(mosq_, 1) != MOSQ_ERR_SUCCESS) break;
    }
  }
  // Set before the client goes, so that no timer or late lookup starts another connection.
  state_ = TState::Stopped;
  DropClient();
}

TMqttCounts TMqttPublisher::Counts() const {
  TMqttCounts c;
  c.connected = state_ == TState::Connected;
  c.sent = sent_;
  c.dropped = dropped_;
  // Control messages count here as well, as they do for the limit in Enqueue.
  c.queued = static_cast<int64_t>(control_.size() + readings_.size() + inFlight_.size());
  return c;
}

// ---- What was announced ---------------------------------------------------

// One configuration topic a line. The file is the program's own: a link at
// its name is not followed, and only a plain file is read.
void TMqttPublisher::ReadAnnounced() {
  if (announcedPath_.empty()) return;
  int fd = -1;
  try {
    fd = OpenOwnFile(announcedPath_, O_RDONLY);
  } catch (const std::exception&) {
    return;  // none yet, or not a file of ours: nothing was announced
  }
  std::string bytes;
  char buf[4096];
  // Stops reading once a mebibyte has been gathered, so an oversized file cannot fill the memory.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && bytes.size() < (1u << 20);)
    bytes.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Each topic taken in may later be sent an empty retained payload, so only lines that look
    // like a configuration topic are accepted.
    if (!line.empty() && line[0] != '#' && line.ends_with("/config")) announcedBefore_.insert(line);
    at = end + 1;
  }
}

// Writes the union of all four sets: a topic missing from the file could not be taken back by a
// later run.
void TMqttPublisher::WriteAnnounced() {
  if (announcedPath_.empty()) return;
  std::string bytes = "# The discovery configurations Tavlo announced on its MQTT broker, one topic a line.\n";
  std::set<std::string> all = announcedNow_;
  all.insert(removing_.begin(), removing_.end());
  all.insert(announcedBefore_.begin(), announcedBefore_.end());
  all.insert(keptFromBefore_.begin(), keptFromBefore_.end());
  for (const std::string& topic : all) bytes += topic + "\n";
  // Called after every announcement and removal, so an unchanged list is not written again. The
  // copy is updated only after a successful write, which lets a failed one be tried at the next
  // call.
  if (bytes == writtenAnnounced_) return;
  try {
    WriteFileAtomically(announcedPath_, bytes, TFileSync::Unsynced);
    writtenAnnounced_ = bytes;
  } catch (const std::exception& e) {
    if (!announcedSaid_) {
      announcedSaid_ = true;
      Say(TMqttNote::TKind::Trouble, "mqtt: announced file",
          std::string("MQTT: what was announced to the hub cannot be kept: ") + e.what());
    }
  }
}

}  // namespace tavlo
