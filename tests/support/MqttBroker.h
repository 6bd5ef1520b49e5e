#pragma once
// A real MQTT broker for the tests: Debian's mosquitto on a free loopback
// port with a configuration of its own in a temporary folder, optionally
// with a password file (made with mosquitto_passwd) and TLS under a CA made
// for the test with openssl. And a subscriber on libmosquitto's own thread
// that keeps every message it receives.
#include <QProcess>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/TempDir.h"

struct mosquitto;
struct mosquitto_message;

namespace tavlo::test {

struct TBrokerOptions {
  std::string user, password;  // a password file with this one user; anonymous refused
  bool tls = false;            // TLS with a certificate for `certName`
  std::string certName = "localhost";
};

class TMqttBroker {
public:
  explicit TMqttBroker(TBrokerOptions options = {});
  ~TMqttBroker();
  TMqttBroker(const TMqttBroker&) = delete;
  TMqttBroker& operator=(const TMqttBroker&) = delete;

  // Whether it listens; when not, why.
  bool Up() const { return up_; }
  const std::string& Why() const { return why_; }
  int port() const { return port_; }
  // The CA certificate that signed the broker's (with TLS).
  std::string CaFile() const { return dir_.file("ca.pem"); }
  const std::string& Folder() const { return folder_; }

  // Ends the broker (SIGTERM) and starts it again on the same port.
  void Stop();
  bool Start();

private:
  TBrokerOptions options_;
  TempDir dir_;
  std::string folder_;
  QProcess process_;
  int port_ = 0;
  bool up_ = false;
  std::string why_;
};

struct TMqttReceived {
  std::string topic, payload;
  bool retained = false;
  std::chrono::steady_clock::time_point at;
};

class TMqttSubscriber {
public:
  // Subscribes to `topic` (QoS 1) at 127.0.0.1:port.
  TMqttSubscriber(int port, const std::string& topic = "#", const std::string& user = "",
                  const std::string& password = "", const std::string& caFile = "");
  ~TMqttSubscriber();
  TMqttSubscriber(const TMqttSubscriber&) = delete;
  TMqttSubscriber& operator=(const TMqttSubscriber&) = delete;

  bool Subscribed() const;
  std::vector<TMqttReceived> Messages() const;
  std::vector<TMqttReceived> On(const std::string& topic) const;
  // The payload most recently received on the topic.
  std::optional<std::string> Latest(const std::string& topic) const;
  // Runs this thread's events until the condition holds or the time is up.
  static bool WaitFor(const std::function<bool()>& condition, int timeoutMs);
  void Publish(const std::string& topic, const std::string& payload, bool retain = false);

private:
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);
  static void OnSubscribe(mosquitto*, void* self, int, int, const int*);
  mosquitto* mosq_ = nullptr;
  std::string topic_;
  mutable std::mutex mutex_;
  std::vector<TMqttReceived> messages_;
  bool subscribed_ = false;
};

}  // namespace tavlo::test
