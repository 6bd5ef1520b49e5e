#pragma once
// Pushes every device's readings to an MQTT broker, and announces them to a
// home's hub with its discovery messages (publish/MqttMessages.h has the
// topics and payloads).
//
// The contract:
//   - Nothing here waits. The client is libmosquitto without its thread: its
//     socket sits under two socket notifiers of the caller's event loop
//     (read, and write while it has bytes to send and no TLS handshake waits
//     for the broker) and a one-second timer
//     does its housekeeping (pings, the sign-in's time limit). The broker's
//     name is resolved by Qt's lookup off the GUI thread, and the library is
//     given the numeric address, so its own resolving never blocks.
//   - With TLS, the library would check the certificate against what it is
//     given to connect to, the numeric address. The certificate is checked
//     instead against the name of [MQTT] Host (OpenSSL's own host check, on a
//     TLS context of ours), and the name goes to the broker in the handshake
//     (SNI), as if the library had resolved it.
//   - A reading never waits for the broker: AfterFetch queues and returns.
//     Messages wait in a queue of at most KMqttQueueMax; when it is full the
//     oldest reading goes and is counted. Readings are kept one by one, in
//     order (each carries its own time, for whoever logs them); status,
//     availability and configurations only ever count as their latest
//     payload, so a newer one replaces an older one still waiting. At most
//     KMqttInFlight messages are with the library unacknowledged at once;
//     what a dropped connection had not acknowledged is sent again.
//   - Reconnects back off from 1 s, doubling to 60 s; a sign-in without an
//     answer is given up after KMqttConnectTimeoutSeconds, or one keepalive
//     when that is shorter.
//   - It never speaks: every trouble and its end come as notes through the
//     callback, each said once ("MQTT broker 127.0.0.1:1883: connection
//     refused; ..."), for the caller to say on its message road.
//   - The password goes to the broker and into no note, file or metric.
//   - What was announced is kept in KMqttAnnouncedFileName in the working
//     folder (the program's own file: a link there is not followed), so
//     that a channel gone at the next start is made empty for the hub.
//   - libmosquitto ignores SIGPIPE for the whole process when a client is
//     made, and writes with write(2). The process keeps its own handling:
//     the disposition is put back after each library call, and during each
//     call this thread holds SIGPIPE blocked and takes away one that the
//     call raised.
//   - Stop() sends "offline" for every device and for Tavlo, then
//     disconnects, all within the time it is given.
#include <QObject>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "poll/CycleReading.h"
#include "publish/MqttMessages.h"
#include "publish/MqttSettings.h"

class QSocketNotifier;
class QTimer;
class QHostInfo;
struct mosquitto;
struct mosquitto_message;
struct ssl_ctx_st;

namespace tavlo {

inline constexpr size_t KMqttQueueMax = 10000;
inline constexpr size_t KMqttInFlight = 100;
inline constexpr int KMqttConnectTimeoutSeconds = 10;
inline constexpr int KMqttBackoffFirstMs = 1000;
inline constexpr int KMqttBackoffMaxMs = 60000;
// The hub, back online, is given its configurations again after this long.
inline constexpr int KMqttHubAnnounceDelayMs = 3000;
// The file in the working folder that remembers what was announced.
inline constexpr const char* KMqttAnnouncedFileName = "MqttAnnounced.txt";

// What the TLS context knows of the publisher: the name the certificate must
// carry, and why the last one was not accepted.
struct TMqttTls {
  std::string serverName;  // empty for an IP address
  int verifyError = 0;     // an X509_V_ERR_ code; 0: none
};

struct TMqttNote {
  enum class TKind {
    Trouble,  // said once, of the kind `key`
    Over,     // the trouble of kind `key` is over; `text` (may be empty) says how
    News,     // worth a line, not a trouble
  };
  TKind kind = TKind::News;
  std::string key;
  std::string text;
};

class TMqttPublisher : public QObject {
public:
  using TSay = std::function<void(const TMqttNote&)>;

  // `settings` must be on. `workDir`: where the announced file is kept
  // (empty: none is kept). `version`: the running build, for the hub.
  TMqttPublisher(TMqttSettings settings, std::string clientId, std::string workDir, std::string version, TSay say,
                 QObject* parent = nullptr);
  ~TMqttPublisher() override;
  TMqttPublisher(const TMqttPublisher&) = delete;
  TMqttPublisher& operator=(const TMqttPublisher&) = delete;

  // The devices to announce; again whenever they change. A device's
  // channels are announced with the data type codes its last reading
  // carried; a reading that carries another code announces it anew.
  void Announce(const std::vector<TDeviceView>& devices);
  void Announce(std::vector<TMqttDevice> devices);
  // Begins: resolves the broker's name and connects; returns at once.
  void Start();
  // After every fetch of a device: its state (when a channel was read) and
  // its availability. Returns at once.
  void AfterFetch(const TCycleReading& r);
  // Says offline, disconnects and lets go of the broker, within `withinMs`.
  void Stop(int withinMs = 300);

  TMqttCounts Counts() const;
  bool Connected() const { return state_ == TState::Connected; }
  const TMqttNames& Names() const { return names_; }

private:
  enum class TState { Idle, Resolving, Connecting, Connected, Waiting, Stopped };

  void Resolve();
  void Resolved(const QHostInfo& info);
  void Connect();
  // The connection is gone (or never came): back to waiting, or on to the
  // next address of the broker's name when there is one.
  void Lost(const std::string& why, bool tryAnotherAddress = true);
  void Connacked(int rc);
  void AfterCall(int rc, int callErrno);
  void OnReadable();
  void OnWritable();
  void Housekeeping();
  void WatchWrites();
  void Pump();
  void Enqueue(TMqttMessage m);
  void QueueAnnouncements();
  void QueueAvailability(const std::string& device);
  void Acked(int mid);
  void HubMessage(const mosquitto_message& m);
  void Trouble(const std::string& why);
  void EndTrouble();
  void Say(TMqttNote::TKind kind, const std::string& key, const std::string& text);
  void ReadAnnounced();
  void WriteAnnounced();
  void DropClient();
  std::string Broker() const;
  std::string ReasonOf(int rc, int callErrno) const;

  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);

  TMqttSettings settings_;
  TMqttNames names_;
  std::string announcedPath_;
  TSay say_;
  TState state_ = TState::Idle;

  mosquitto* mosq_ = nullptr;
  ssl_ctx_st* tls_ = nullptr;
  TMqttTls tlsState_;
  std::string tlsProblem_;
  std::unique_ptr<QSocketNotifier> readable_, writable_;
  QTimer* housekeeping_ = nullptr;
  QTimer* retry_ = nullptr;
  QTimer* hubAnnounce_ = nullptr;
  int lookupId_ = -1;
  std::vector<std::string> addresses_;  // of the broker's name, IPv4 first
  size_t nextAddress_ = 0;
  std::string address_;
  std::chrono::steady_clock::time_point connectStarted_, connectedAt_;
  int backoffMs_ = KMqttBackoffFirstMs;

  // What the library's callbacks told during the last call.
  bool connackCame_ = false;
  int connackRc_ = 0;
  bool disconnected_ = false;

  std::vector<TMqttDevice> devices_;
  std::map<std::string, bool> online_;  // per device; offline until its first good fetch
  // Configuration topics the announced file named, and the ones announced now.
  std::set<std::string> announcedBefore_, announcedNow_;
  // Announced before, not now, and may still come with a page.
  std::set<std::string> keptFromBefore_;
  // Removed channels whose empty configuration is not acknowledged yet.
  std::set<std::string> removing_;

  std::vector<TMqttMessage> control_;  // latest payload per topic, in order of arrival
  std::deque<TMqttMessage> readings_;
  std::map<int, TMqttMessage> inFlight_;  // by message id

  uint64_t seq_ = 0;  // of the last message queued
  int64_t sent_ = 0, dropped_ = 0;
  int64_t droppedThisOutage_ = 0;
  bool fullSaid_ = false;
  // Readings that waited for the connection; said when they are all sent.
  int64_t waited_ = 0;
  int64_t waitedLeft_ = 0;
  uint64_t waitedUpTo_ = 0;  // the last reading queued before the connection came
  std::set<std::string> troubleKeys_;  // said, not yet over
  bool everConnected_ = false;
  std::string writtenAnnounced_;
  bool announcedSaid_ = false;
};

}  // namespace tavlo
