#pragma once
// The demo device as a user runs it: the built program on a port of its own,
// and a self-signed certificate for its HTTPS, made fresh with openssl.
#include <QProcess>
#include <QStringList>
#include <regex>
#include <string>

namespace tavlo::test {

class TDemoDevice {
public:
  explicit TDemoDevice(const QStringList& extraArgs) {
    process_.start(TAVLO_DEMO_DEVICE_PATH, QStringList{"--port", "0"} + extraArgs);
    if (!process_.waitForStarted(10000)) return;
    // It says where it listens once the port is bound, so the first line
    // means it is ready.
    while (!process_.canReadLine() && process_.waitForReadyRead(10000)) {
    }
    banner_ = process_.readLine().toStdString();
    std::smatch m;
    if (std::regex_search(banner_, m, std::regex(R"(127\.0\.0\.1:(\d+)/)"))) port_ = std::stoi(m[1]);
  }
  ~TDemoDevice() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(5000);
  }
  TDemoDevice(const TDemoDevice&) = delete;
  TDemoDevice& operator=(const TDemoDevice&) = delete;

  int port() const { return port_; }
  const std::string& banner() const { return banner_; }
  // "127.0.0.1:<port><path>", the scheme-less form users type.
  std::string url(const std::string& path) const { return "127.0.0.1:" + std::to_string(port_) + path; }
  QProcess& process() { return process_; }

private:
  QProcess process_;
  std::string banner_;
  int port_ = 0;
};

// A certificate for 127.0.0.1 (and "localhost") with its key, as PEM files
// in the folder ("cert.pem", "key.pem"). False when openssl could not make
// them; what it said is in `said`.
inline bool MakeSelfSignedCertificate(const std::string& folder, std::string& said) {
  QProcess openssl;
  openssl.setProcessChannelMode(QProcess::MergedChannels);
  // An EC key is made in milliseconds where RSA takes a noticeable while.
  openssl.start("openssl", {"req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-keyout", QString::fromStdString(folder + "key.pem"), "-out",
                            QString::fromStdString(folder + "cert.pem"), "-days", "2", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  const bool finished = openssl.waitForFinished(30000);
  said = openssl.readAll().toStdString();
  return finished && openssl.exitStatus() == QProcess::NormalExit && openssl.exitCode() == 0;
}

}  // namespace tavlo::test
