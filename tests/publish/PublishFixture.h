#pragma once
// The program started against a loopback device with publishing switched on,
// and a plain socket client that asks the published endpoints from another
// thread while this one runs the event loop the server lives on.
#include <QTest>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/TestSeams.h"
#include "../poll/PollFixture.h"
#include "publish/PublishServer.h"

namespace tavlo::test {

struct THttpReply {
  std::string raw;  // everything the server sent before it closed
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lowerCaseName) const {
    auto it = headers.find(lowerCaseName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends the bytes to 127.0.0.1:port and reads until the server closes or the
// time is up, running this thread's events meanwhile.
THttpReply Exchange(int port, const std::string& request, int timeoutMs = 5000);
THttpReply Get(int port, const std::string& path, const std::string& method = "GET");
// The same to another address of this computer ("::1").
THttpReply ExchangeWith(const std::string& address, int port, const std::string& request, int timeoutMs = 5000);

// A TCP connection to address:port, from the `from` address when one is
// given (IPv4 only); -1 when it cannot be made.
int ConnectTo(const std::string& address, int port, bool blocking, const std::string& from = "");

// Local ports this process listens on over TCP, and the same with their
// addresses ("127.0.0.1:8080", "[::]:8080").
struct TSocketEntry {
  std::string local;  // "127.0.0.1:8080", "[::]:8080"
  int port = 0;
  bool listening = false;
};
std::vector<TSocketEntry> SocketsOfThisProcess();
std::set<int> ListeningPortsOfThisProcess();
std::set<std::string> ListeningAddressesOfThisProcess();
// Connections this process holds whose local end is `port`: on a server's
// port, the ones the server holds.
int ConnectionsHeldOn(int port);

// Runs this thread's events (deferred deletions included) until the
// condition holds or the time is up; tells whether it held.
template <class F>
bool PumpUntil(F&& condition, int timeoutMs = 5000) {
  return QTest::qWaitFor(std::forward<F>(condition), timeoutMs);
}

class PublishFixture : public PollFixture {
protected:
  void TearDown() override {
    SetPublishConnectionLimitMsForTests(0);
    PollFixture::TearDown();
  }
  // Settings that point at the device and publish on `port` (extra lines go
  // into the [Publish] section), then the start-up.
  void StartPublishing(const TLoopbackServer& device, const std::string& publish, const std::string& howOften = "1") {
    WriteSettings("[MainElements]\nIPAddr=" + device.url("") + "\nPage=index.htm\nHowOftenCrudeControl=" + howOften +
                  "\n[Publish]\n" + publish);
    Start();
  }
  int PublishPort() { return F().publishServer ? F().publishServer->Port() : 0; }
  THttpReply Get(const std::string& path, const std::string& method = "GET") {
    return test::Get(PublishPort(), path, method);
  }
};

}  // namespace tavlo::test
