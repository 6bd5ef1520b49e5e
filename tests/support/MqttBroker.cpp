#include "support/MqttBroker.h"

#include <QTest>
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/LoopbackServer.h"

namespace tavlo::test {

namespace {

// False when the program could not start, ran over 30 seconds, crashed or returned non-zero;
// `said` gets its output and errors together.
bool Run(const QString& program, const QStringList& args, std::string& said) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  const bool finished = p.waitForFinished(30000);
  said = p.readAll().toStdString();
  return finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Tries a real connection, which loopback refuses at once while nobody listens.
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A CA and a certificate it signed for `name`, as PEM files in the folder.
bool MakeCertificates(const std::string& dir, const std::string& name, std::string& said) {
  const QString d = QString::fromStdString(dir);
  // With -nodes the keys stay unencrypted, so nothing stops to ask for a passphrase.
  const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  if (!Run("openssl", QStringList{"req", "-x509"} + ec + QStringList{"-keyout", d + "ca-key.pem", "-out", d + "ca.pem", "-days", "2", "-subj", "/CN=Tavlo test CA"}, said))
    return false;
  // Without -x509 this makes only a signing request, which the CA signs below.
  if (!Run("openssl", QStringList{"req"} + ec + QStringList{"-keyout", d + "key.pem", "-out", d + "req.pem", "-subj", "/CN=" + QString::fromStdString(name)}, said))
    return false;
  // The temporary stream closes at the end of this statement, so openssl finds the file complete.
  std::ofstream(dir + "ext.cnf") << "subjectAltName=DNS:" << name << "\n";
  return Run("openssl", {"x509", "-req", "-in", d + "req.pem", "-CA", d + "ca.pem", "-CAkey", d + "ca-key.pem",
                         "-CAcreateserial", "-out", d + "cert.pem", "-days", "2", "-extfile", d + "ext.cnf"},
             said);
}

}  // namespace

TMqttBroker::TMqttBroker(TBrokerOptions options) : options_(std::move(options)) {
  folder_ = dir_.path();
  // Chosen once and written to the configuration, so Stop() and then Start() bring the broker back
  // on the same port. With persistence off, retained messages do not survive that.
  port_ = TLoopbackServer::unusedPort();
  std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\npersistence false\n";
  // Run as root, the broker would become the user "mosquitto" and lose its
  // files in the test's folder.
  if (::getuid() == 0) conf += "user root\n";
  if (!options_.user.empty()) {
    std::string said;
    // -c creates the file, and -b takes the password from the arguments instead of prompting.
    if (!Run("mosquitto_passwd", {"-b", "-c", QString::fromStdString(dir_.file("passwd")),
                                  QString::fromStdString(options_.user), QString::fromStdString(options_.password)},
             said)) {
      why_ = "mosquitto_passwd: " + said;
      return;
    }
    conf += "allow_anonymous false\npassword_file " + dir_.file("passwd") + "\n";
  } else {
    conf += "allow_anonymous true\n";
  }
  if (options_.tls) {
    std::string said;
    if (!MakeCertificates(folder_, options_.certName, said)) {
      why_ = "openssl: " + said;
      return;
    }
    conf += "cafile " + dir_.file("ca.pem") + "\ncertfile " + dir_.file("cert.pem") + "\nkeyfile " +
            dir_.file("key.pem") + "\n";
  }
  std::ofstream(dir_.file("mosquitto.conf")) << conf;
  Start();
}

TMqttBroker::~TMqttBroker() { Stop(); }

bool TMqttBroker::Start() {
  // A running broker is not started twice; the earlier result stands.
  if (process_.state() != QProcess::NotRunning) return up_;
  process_.setProcessChannelMode(QProcess::MergedChannels);
  process_.start("mosquitto", {"-c", QString::fromStdString(dir_.file("mosquitto.conf"))});
  if (!process_.waitForStarted(10000)) {
    why_ = "mosquitto did not start";
    return up_ = false;
  }
  // A started process may not listen yet, so it is probed up to 200 times, 25 ms apart, about 5
  // seconds in all. A broker that has exited, say over its configuration, ends the wait early.
  for (int i = 0; i < 200 && !Listening(port_); ++i) {
    if (process_.state() == QProcess::NotRunning) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  up_ = Listening(port_);
  if (!up_) why_ = "mosquitto does not listen: " + process_.readAll().toStdString();
  return up_;
}

void TMqttBroker::Stop() {
  if (process_.state() == QProcess::NotRunning) return;
  process_.terminate();
  if (!process_.waitForFinished(5000)) process_.kill();
  process_.waitForFinished(5000);
  up_ = false;
}

TMqttSubscriber::TMqttSubscriber(int port, const std::string& topic, const std::string& user,
                                 const std::string& password, const std::string& caFile) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(nullptr, true, this);
  mosquitto_message_callback_set(mosq_, &TMqttSubscriber::OnMessage);
  mosquitto_subscribe_callback_set(mosq_, &TMqttSubscriber::OnSubscribe);
  topic_ = topic;
  // Subscribing on each connect also covers a reconnect, where a clean session has lost its
  // subscriptions. topic_ is set before connecting because this reads it on the network thread.
  mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
    if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<TMqttSubscriber*>(self)->topic_.c_str(), 1);
  });
  if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
  if (!caFile.empty()) {
    mosquitto_tls_set(mosq_, caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    // The certificate carries a DNS name but the client connects to an IP address, so the host
    // name check is off; the chain is still checked against caFile.
    mosquitto_tls_insecure_set(mosq_, true);
  }
  mosquitto_connect(mosq_, "127.0.0.1", port, 30);
  mosquitto_loop_start(mosq_);
  // Returns once the subscription is acknowledged, or after 5 seconds without it; Subscribed()
  // tells which.
  WaitFor([this] { return Subscribed(); }, 5000);
}

TMqttSubscriber::~TMqttSubscriber() {
  mosquitto_disconnect(mosq_);
  // The network thread must end before the client is freed, as its callbacks use this object.
  mosquitto_loop_stop(mosq_, true);
  mosquitto_destroy(mosq_);
}

void TMqttSubscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* s = static_cast<TMqttSubscriber*>(self);
  std::lock_guard lock(s->mutex_);
  // The payload has no terminating zero, so its length is passed; libmosquitto frees the message
  // after the callback, hence the copies.
  s->messages_.push_back({m->topic, std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
                          m->retain, std::chrono::steady_clock::now()});
}

void TMqttSubscriber::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* s = static_cast<TMqttSubscriber*>(self);
  std::lock_guard lock(s->mutex_);
  s->subscribed_ = true;
}

bool TMqttSubscriber::Subscribed() const {
  std::lock_guard lock(mutex_);
  return subscribed_;
}

std::vector<TMqttReceived> TMqttSubscriber::Messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<TMqttReceived> TMqttSubscriber::On(const std::string& topic) const {
  std::vector<TMqttReceived> out;
  // Messages() gives a copy, so moving from it leaves the stored list intact.
  for (TMqttReceived& m : Messages())
    if (m.topic == topic) out.push_back(std::move(m));
  return out;
}

std::optional<std::string> TMqttSubscriber::Latest(const std::string& topic) const {
  const auto on = On(topic);
  // Nothing received gives nullopt, while an empty payload gives an empty string.
  if (on.empty()) return std::nullopt;
  return on.back().payload;
}

bool TMqttSubscriber::WaitFor(const std::function<bool()>& condition, int timeoutMs) {
  // Qt events keep being handled during the wait, so objects living on this thread go on working.
  return QTest::qWaitFor(condition, timeoutMs);
}

void TMqttSubscriber::Publish(const std::string& topic, const std::string& payload, bool retain) {
  mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
}

}  // namespace tavlo::test
