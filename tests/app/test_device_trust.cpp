// A device's own certificate and a key in its address, as the built program
// handles them: `tavlo --once` shows a refused certificate with the line that
// trusts it, and a headless run keeps the address's secret out of every file,
// stream, page, metric and environment it writes.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/FileSystem.h"
#include "platform/HttpClient.h"
#include "support/LoopbackServer.h"
#include "support/SignInDevice.h"
#include "support/TempDir.h"

using tavlo::ReadFileBytes;
using tavlo::WriteFileAtomically;
using tavlo::test::TDeviceCertificate;
using tavlo::test::TempDir;
using tavlo::test::TLoopbackReply;
using tavlo::test::TLoopbackServer;
using tavlo::test::TLoopbackTls;

namespace {

struct TRun {
  int code = -1;
  std::string out, err;
};

TRun RunOnce(const std::string& ini, const std::string& workDir) {
  QProcess p;
  p.setWorkingDirectory(QString::fromStdString(workDir));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("DISPLAY");
  env.remove("QT_QPA_PLATFORM");
  p.setProcessEnvironment(env);
  p.start(TAVLO_EXE_PATH, {"--once", "--settings", QString::fromStdString(ini)});
  if (!p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished();
  }
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
          p.readAllStandardError().toStdString()};
}

bool WaitFor(const std::function<bool()>& done, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QTest::qWait(20);
  }
  return true;
}

// What the program serves at the path of its published port.
std::string Published(int port, const std::string& path) {
  tavlo::THttpClient client;
  client.HTTPMethod("GET", "http://127.0.0.1:" + std::to_string(port) + path);
  return client.Complete() && client.ResultCode() == 200 ? client.Document() : std::string();
}

}  // namespace

// A bridge's certificate names its serial: refused by --once, which shows
// its subject and the PinnedKey line that trusts exactly it; with that line
// the same command reads the page.
TEST(DeviceTrust, OnceShowsARefusedCertificateAndThePinThatTrustsIt) {
  TempDir dir;
  const TDeviceCertificate bridge(dir.path(), "bridge-001788");
  ASSERT_TRUE(bridge.made) << bridge.said;
  TLoopbackServer device(TLoopbackReply(TLoopbackServer::response(200, "{\"state\":{\"temperature\":2134}}")),
                         TLoopbackTls{bridge.cert, bridge.key});
  const std::string ini = dir.file("Tavloini.txt");
  const std::string settings = "[MainElements]\r\nIPAddr=https://127.0.0.1:" + std::to_string(device.port()) +
                               "\r\nPage=api/sensors/5\r\n[Channels]\r\nRead 2=json:/state/temperature\r\n";
  for (const std::string& device : {std::string(), "[Device]\r\nCAFile=" + bridge.cert + "\r\n"}) {
    SCOPED_TRACE(device);
    WriteFileAtomically(ini, settings + device);
    const TRun refused = RunOnce(ini, dir.path());
    EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("Fetch: failed"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("\nCertificate: CN=bridge-001788 (DNS:bridge-001788)\n"), std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("\n  PinnedKey=" + bridge.pin + "\n"), std::string::npos) << refused.out;
  }

  WriteFileAtomically(ini, settings + "[Device]\r\nPinnedKey=" + bridge.pin + "\r\n");
  const TRun trusted = RunOnce(ini, dir.path());
  EXPECT_EQ(trusted.code, 0) << trusted.out << trusted.err;
  EXPECT_NE(trusted.out.find("Channel 2 (Channel 2): 2134"), std::string::npos) << trusted.out;
  EXPECT_EQ(trusted.out.find("Certificate:"), std::string::npos) << trusted.out;

  // Not a certificate's fault: nothing about one.
  WriteFileAtomically(ini, settings);
  device.setReply(TLoopbackReply(TLoopbackServer::response(404, "no")));
  WriteFileAtomically(ini, settings + "[Device]\r\nPinnedKey=" + bridge.pin + "\r\n");
  const TRun missing = RunOnce(ini, dir.path());
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.out.find("status 404"), std::string::npos) << missing.out;
  EXPECT_EQ(missing.out.find("Certificate:"), std::string::npos) << missing.out;
}

// A bridge's key is part of its path, and the bridge says it back in its
// page. A headless run that fails at first (the message names the address),
// then reads, raises an alert and publishes: the key is in no file of the
// working folder, no stream, no published page or metric and not in the
// alert command's environment; "***" stands for it.
TEST(DeviceTrust, TheSecretOfTheAddressIsShownNowhere) {
  const std::string secret = "Xk3yOfTheBridge-4f9a";
  std::atomic<int> asked{0};
  TLoopbackServer device([&](const std::string&) {
    if (asked++ == 0) return TLoopbackReply(TLoopbackServer::response(503, "busy"));
    return TLoopbackReply(TLoopbackServer::response(
        200, "{\"state\":{\"temperature\":2134},\"whitelist\":{\"" + secret + "\":{\"name\":\"tavlo\"}}}"));
  });
  TempDir dir;
  const std::string work = dir.path() + "w/";
  const int publishPort = TLoopbackServer::unusedPort();
  const std::string ini = dir.file("Tavloini.txt");
  WriteFileAtomically(ini, "[MainElements]\r\nIPAddr=" + device.url("") + "\r\nPage=api/" + secret +
                               "/sensors/5\r\nHowOftenCrudeControl=1\r\n"
                               "[Channels]\r\nRead 2=json:/state/temperature\r\nName 2=Temperature\r\nUnit 2=°C\r\n"
                               "[Alerts]\r\nAbove 2=100\r\nRun=/bin/sh -c \"env > '" +
                               dir.file("alert-env.txt") + "'\"\r\n"
                               "[Publish]\r\nPort=" +
                               std::to_string(publishPort) + "\r\n[Device]\r\nSecret=" + secret + "\r\n");
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "NOTIFY_SOCKET"}) env.remove(v);
  p.setProcessEnvironment(env);
  p.start(TAVLO_EXE_PATH, {"--headless", "--cycle-ms", "100", "--dir", QString::fromStdString(work), "--settings",
                           QString::fromStdString(ini)});
  ASSERT_TRUE(p.waitForStarted());
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir.file("alert-env.txt")); })) << "no alert ran";
  std::string metrics, readings, live;
  ASSERT_TRUE(WaitFor([&] {
    metrics = Published(publishPort, "/metrics");
    return metrics.find("tavlo_device_up 1") != std::string::npos;
  })) << metrics;
  readings = Published(publishPort, "/readings.json");
  live = Published(publishPort, "/");
  ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
  ASSERT_TRUE(p.waitForFinished(10000));
  const std::string out = p.readAllStandardOutput().toStdString() + p.readAllStandardError().toStdString();

  // The fetch asked with the key as written.
  ASSERT_GE(device.requests().size(), 2u);
  for (const std::string& r : device.requests())
    EXPECT_EQ(r.rfind("GET /api/" + secret + "/sensors/5 HTTP/1.0\r\n", 0), 0u) << r;

  const std::string shown = device.url("/api/***/sensors/5");
  EXPECT_NE(metrics.find("url=\"" + shown + "\""), std::string::npos) << metrics;
  EXPECT_NE(readings.find(shown), std::string::npos) << readings;
  EXPECT_NE(live.find(shown), std::string::npos) << live;
  // The command gets a whole URL.
  EXPECT_NE(ReadFileBytes(dir.file("alert-env.txt")).find("TAVLO_URL=http://" + shown), std::string::npos);
  EXPECT_NE(ReadFileBytes(work + "ErrLgTavlo.txt").find("Could not fetch " + shown + ": status 503"),
            std::string::npos)
      << ReadFileBytes(work + "ErrLgTavlo.txt");
  EXPECT_NE(ReadFileBytes(work + "TmpFrmWeb.txt").find("\"whitelist\":{\"***\":"), std::string::npos);
  EXPECT_NE(ReadFileBytes(work + "DtLgTavlo.txt").find(",2, 2134,"), std::string::npos);

  struct TText {
    std::string what, text;
  };
  std::vector<TText> texts = {{"/metrics", metrics}, {"/readings.json", readings}, {"/", live},
                              {"the streams", out}, {"alert-env.txt", ReadFileBytes(dir.file("alert-env.txt"))}};
  for (const auto& e : std::filesystem::recursive_directory_iterator(work))
    if (e.is_regular_file()) texts.push_back({e.path().string(), ReadFileBytes(e.path().string())});
  EXPECT_GE(texts.size(), 8u);
  for (const TText& t : texts) EXPECT_EQ(t.text.find(secret), std::string::npos) << t.what << ":\n" << t.text;
}

// The same for a device of the devices/ folder, which is fetched on its own:
// its key, given in its own file, is in none of its files, the messages, the
// published pages or its alert's environment.
TEST(DeviceTrust, TheSecretOfADeviceFileIsShownNowhere) {
  const std::string secret = "Yk3yOfTheOtherBridge-07";
  std::atomic<int> asked{0};
  TLoopbackServer bridge([&](const std::string&) {
    if (asked++ == 0) return TLoopbackReply(TLoopbackServer::response(503, "busy"));
    return TLoopbackReply(
        TLoopbackServer::response(200, "{\"state\":{\"temperature\":2134},\"whitelist\":{\"" + secret + "\":{}}}"));
  });
  TLoopbackServer main(TLoopbackReply(TLoopbackServer::response(200, "{\"t\":1}")));
  TempDir dir;
  const std::string work = dir.path() + "w/";
  const int publishPort = TLoopbackServer::unusedPort();
  const std::string ini = dir.file("Tavloini.txt");
  WriteFileAtomically(ini, "[MainElements]\r\nIPAddr=" + main.url("") +
                               "\r\nPage=t.json\r\n[Channels]\r\nRead 2=json:/t\r\n[Publish]\r\nPort=" +
                               std::to_string(publishPort) + "\r\n");
  std::filesystem::create_directory(dir.file("devices"));
  WriteFileAtomically(dir.file("devices/bridge.ini"),
                      "[MainElements]\r\nIPAddr=" + bridge.url("") + "\r\nPage=api/" + secret +
                          "/sensors/5\r\nEvery=1\r\n[Channels]\r\nRead 2=json:/state/temperature\r\n"
                          "[Alerts]\r\nAbove 2=100\r\nRun=/bin/sh -c \"env > '" +
                          dir.file("alert-env.txt") + "'\"\r\n[Device]\r\nSecret=" + secret + "\r\n");
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "NOTIFY_SOCKET"}) env.remove(v);
  p.setProcessEnvironment(env);
  p.start(TAVLO_EXE_PATH, {"--headless", "--cycle-ms", "200", "--dir", QString::fromStdString(work), "--settings",
                           QString::fromStdString(ini)});
  ASSERT_TRUE(p.waitForStarted());
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir.file("alert-env.txt")); })) << "no alert ran";
  const std::string shown = bridge.url("/api/***/sensors/5");
  std::string metrics;
  ASSERT_TRUE(WaitFor([&] {
    metrics = Published(publishPort, "/metrics");
    return metrics.find(shown) != std::string::npos;
  })) << metrics;
  const std::string readings = Published(publishPort, "/readings.json");
  const std::string live = Published(publishPort, "/");
  ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
  ASSERT_TRUE(p.waitForFinished(10000));
  const std::string out = p.readAllStandardOutput().toStdString() + p.readAllStandardError().toStdString();

  ASSERT_GE(bridge.requests().size(), 2u);
  EXPECT_EQ(bridge.requests()[0].rfind("GET /api/" + secret + "/sensors/5 HTTP/1.0\r\n", 0), 0u);
  EXPECT_NE(live.find(shown), std::string::npos) << live;
  EXPECT_NE(ReadFileBytes(work + "bridge/TmpFrmWeb.txt").find("\"whitelist\":{\"***\":"), std::string::npos);
  std::vector<std::pair<std::string, std::string>> texts = {{"/metrics", metrics}, {"/readings.json", readings},
                                                            {"/", live},           {"the streams", out},
                                                            {"alert-env.txt", ReadFileBytes(dir.file("alert-env.txt"))}};
  std::string messages;
  for (const auto& e : std::filesystem::recursive_directory_iterator(work))
    if (e.is_regular_file()) {
      texts.push_back({e.path().string(), ReadFileBytes(e.path().string())});
      if (e.path().filename() == "ErrLgTavlo.txt") messages += texts.back().second;
    }
  // The failed fetch was said, with the address as it is shown.
  EXPECT_NE(messages.find("Could not fetch " + shown + ": status 503"), std::string::npos) << messages;
  for (const auto& [what, text] : texts) EXPECT_EQ(text.find(secret), std::string::npos) << what << ":\n" << text;
}
