// Signing in as a device asks for it, and the headers a device wants: what
// the device sees of each request, against real loopback devices that check
// a Digest answer in full.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/HttpClient.h"
#include "support/LoopbackServer.h"
#include "support/SignInDevice.h"
#include "support/TempDir.h"

using tavlo::THttpAuth;
using tavlo::THttpClient;
using tavlo::THttpOptions;
using tavlo::test::RequestHeader;
using tavlo::test::TLoopbackReply;
using tavlo::test::TLoopbackServer;
using tavlo::test::TDeviceCertificate;
using tavlo::test::TempDir;
using tavlo::test::TLoopbackTls;
using tavlo::test::TSignInDevice;

namespace {

using TScheme = TSignInDevice::TScheme;

const char* const KUser = "admin";
const char* const KPassword = "pl:ug-Pa55";

const char* AuthName(THttpAuth auth) {
  switch (auth) {
    case THttpAuth::Any: return "Auth=any";
    case THttpAuth::Basic: return "Auth=basic";
    case THttpAuth::Digest: return "Auth=digest";
  }
  return "?";
}

void Get(THttpClient& client, bool fromEventLoop, const std::string& url) {
  if (fromEventLoop)
    client.HTTPMethodHandlingEvents("GET", url);
  else
    client.HTTPMethod("GET", url);
}

// The scheme of each request's Authorization ("Basic", "Digest"), "" for none.
std::vector<std::string> SchemesSent(const TLoopbackServer& server) {
  std::vector<std::string> out;
  for (const std::string& r : server.requests()) {
    const std::string auth = RequestHeader(r, "Authorization");
    out.push_back(auth.substr(0, auth.find(' ')));
  }
  return out;
}

}  // namespace

// Each device scheme against each Auth setting: what is sent, in which
// request, and whether the page comes. Basic goes out first only with
// Auth=basic; Auth=any asks without a sign-in and answers the 401 in kind;
// Auth=digest never sends Basic, whatever the device asks for.
TEST(HttpAuth, EachSchemeAsTheDeviceAsksForIt) {
  struct TCase {
    TScheme device;
    THttpAuth auth;
    int status;
    std::vector<std::string> sent;  // the Authorization scheme of each request
  };
  const TCase cases[] = {
      {TScheme::Basic, THttpAuth::Any, 200, {"", "Basic"}},
      {TScheme::Basic, THttpAuth::Basic, 200, {"Basic"}},
      {TScheme::Basic, THttpAuth::Digest, 401, {""}},
      {TScheme::DigestMd5, THttpAuth::Any, 200, {"", "Digest"}},
      {TScheme::DigestMd5, THttpAuth::Digest, 200, {"", "Digest"}},
      {TScheme::DigestMd5, THttpAuth::Basic, 401, {"Basic"}},
      {TScheme::DigestSha256, THttpAuth::Any, 200, {"", "Digest"}},
      {TScheme::DigestSha256, THttpAuth::Digest, 200, {"", "Digest"}},
      {TScheme::DigestSha256, THttpAuth::Basic, 401, {"Basic"}},
  };
  for (const bool fromEventLoop : {false, true})
    // A 401 with a page and one with none: either way the answer to the
    // request asked again is read on its own.
    for (const std::string refusal : {"401 Unauthorized", ""})
      for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(TSignInDevice::Name(c.device)) + ", " + AuthName(c.auth) +
                     (fromEventLoop ? ", from the event loop" : ", blocking") +
                     (refusal.empty() ? ", empty 401" : ""));
        TSignInDevice device{c.device, KUser, KPassword, "{\"power\":12.5}", refusal};
        TLoopbackServer server(device);
        THttpOptions options;
        options.user = KUser;
        options.password = KPassword;
        options.auth = c.auth;
        THttpClient client(options);
        Get(client, fromEventLoop, server.url("/rpc/Status"));
        EXPECT_TRUE(client.Complete()) << client.ErrorText();
        EXPECT_EQ(client.ResultCode(), c.status);
        EXPECT_EQ(client.Document(), c.status == 200 ? "{\"power\":12.5}" : refusal);
        EXPECT_EQ(SchemesSent(server), c.sent);
        if (c.device == TScheme::DigestSha256 && c.status == 200) {
          EXPECT_NE(server.requests().back().find("algorithm=SHA-256"), std::string::npos)
              << server.requests().back();
        }
      }
}

// A wrong password is a 401, asked once more and no further; it is in no
// reason, nor is the device's nonce taken for a page.
TEST(HttpAuth, AWrongPasswordIsTheDevices401) {
  for (const TScheme scheme : {TScheme::Basic, TScheme::DigestMd5, TScheme::DigestSha256}) {
    SCOPED_TRACE(TSignInDevice::Name(scheme));
    TLoopbackServer server(TSignInDevice{scheme, KUser, KPassword, "page", "go away"});
    THttpOptions options;
    options.user = KUser;
    options.password = std::string(KPassword) + "x";
    THttpClient client(options);
    client.HTTPMethod("GET", server.url("/"));
    EXPECT_TRUE(client.Complete()) << client.ErrorText();
    EXPECT_EQ(client.ResultCode(), 401);
    EXPECT_EQ(client.Document(), "go away");
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

// A token and the user's headers go out with every request, after the usual
// lines, on a device's IP address as on a name: the same request either way.
TEST(HttpAuth, TokenAndHeadersArriveWhateverTheAddress) {
  TLoopbackServer server(TLoopbackReply(TLoopbackServer::response(200, "{}")));
  THttpOptions options;
  options.token = "eyJ0b2tlbiI6MX0.sig";
  options.headers = {"X-Api-Key: 0123abcd", "Accept: application/json"};
  const std::string port = std::to_string(server.port());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    THttpClient client(options);
    client.HTTPMethod("GET", "http://" + host + ":" + port + "/api/status");
    EXPECT_TRUE(client.Complete()) << client.ErrorText();
    const std::string r = server.requests().back();
    EXPECT_EQ(RequestHeader(r, "Authorization"), "Bearer eyJ0b2tlbiI6MX0.sig");
    EXPECT_EQ(RequestHeader(r, "X-Api-Key"), "0123abcd");
    EXPECT_EQ(RequestHeader(r, "Accept"), "application/json");
    const std::string head = r.substr(r.find("\r\n") + 2);
    EXPECT_EQ(head.rfind("Host: " + host + ":" + port + "\r\n", 0), 0u) << r;
    EXPECT_LT(r.find("User-Agent: "), r.find("Authorization: Bearer")) << r;
    EXPECT_LT(r.find("Authorization: Bearer"), r.find("X-Api-Key: ")) << r;
    EXPECT_EQ(r.find("Basic"), std::string::npos) << r;
  }
  // The same client's next options carry nothing of these.
  THttpClient client(options);
  client.HTTPMethod("GET", server.url("/"));
  client.SetOptions({});
  client.HTTPMethod("GET", server.url("/"));
  const std::string last = server.requests().back();
  EXPECT_EQ(RequestHeader(last, "Authorization"), "");
  EXPECT_EQ(RequestHeader(last, "X-Api-Key"), "");
}

// A secret of the address never comes out of the client: not in what the
// device says back, nor in libcurl's words when it is part of the host.
TEST(HttpAuth, TheSecretIsInNeitherPageNorReason) {
  const std::string secret = "k3yOfTheBridge99";
  TLoopbackServer server([&](const std::string& request) {
    // The device repeats the path, as a bridge lists the keys it knows.
    const size_t at = request.find(' ') + 1;
    return TLoopbackReply(TLoopbackServer::response(200, "{\"seen\":\"" + request.substr(at, request.find(' ', at) - at) +
                                                             "\",\"whitelist\":{\"" + secret + "\":{}}}"));
  });
  THttpOptions options;
  options.secret = secret;
  THttpClient client(options);
  client.HTTPMethod("GET", server.url("/api/" + secret + "/sensors/5"));
  ASSERT_TRUE(client.Complete()) << client.ErrorText();
  EXPECT_EQ(server.requests().back().rfind("GET /api/" + secret + "/sensors/5 HTTP/1.0\r\n", 0), 0u);
  EXPECT_EQ(client.Document(), "{\"seen\":\"/api/***/sensors/5\",\"whitelist\":{\"***\":{}}}");

  THttpClient named(options);
  named.HTTPMethod("GET", "http://" + secret + ".invalid/x");
  EXPECT_FALSE(named.Complete());
  EXPECT_FALSE(named.ErrorText().empty());
  EXPECT_EQ(named.ErrorText().find(secret), std::string::npos) << named.ErrorText();
  EXPECT_NE(named.ErrorText().find("***"), std::string::npos) << named.ErrorText();
}

// ---- A device's own certificate ---------------------------------------------

// A pin trusts exactly the key it names, whatever the certificate names and
// whoever signed it; TLSName checks the names against another name than the
// address. Without either the device's own certificate is refused, even
// given as the CA file: it does not name the address.
TEST(HttpAuth, ADevicesOwnCertificateByPinOrByName) {
  TempDir dir;
  const TDeviceCertificate bridge(dir.path(), "bridge-001788");
  const TDeviceCertificate other(dir.path(), "bridge-0042");
  ASSERT_TRUE(bridge.made && other.made) << bridge.said << other.said;
  ASSERT_EQ(bridge.pin.size(), 8u + 44u) << bridge.pin;
  TLoopbackServer server(TLoopbackReply(TLoopbackServer::response(200, "{\"lights\":3}")),
                         TLoopbackTls{bridge.cert, bridge.key});
  struct TCase {
    const char* what;
    std::string caFile, pin, tlsName;
    const char* reason;  // the start of ErrorText(); nullptr when the page comes
  };
  const TCase cases[] = {
      {"nothing", "", "", "", "certificate problem: self-signed certificate"},
      {"its pin", "", bridge.pin, "", nullptr},
      {"another's pin", "", other.pin, "", "certificate refused: its public key is not the PinnedKey"},
      {"its pin among others", "", other.pin + ";" + bridge.pin, "", nullptr},
      {"its pin and a name it does not carry", "", bridge.pin, "bridge-0042", nullptr},
      {"it as CA file", bridge.cert, "", "", "certificate refused: no alternative certificate subject name matches"},
      {"it as CA file, and its name", bridge.cert, "", "bridge-001788", nullptr},
      {"it as CA file, and another name", bridge.cert, "", "bridge-0042", "certificate refused: no alternative certificate subject name matches"},
      {"it as CA file and its pin: the name still counts", bridge.cert, bridge.pin, "", "certificate refused: no alternative certificate subject name matches"},
      {"another as CA file, and its name", other.cert, "", "bridge-001788", "certificate problem: "},
  };
  for (const bool fromEventLoop : {false, true})
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (fromEventLoop ? ", from the event loop" : ", blocking"));
      THttpOptions options;
      options.caFile = c.caFile;
      options.pinnedKey = c.pin;
      options.tlsName = c.tlsName;
      THttpClient client(options);
      Get(client, fromEventLoop, "https://" + server.url("/api/config"));
      if (!c.reason) {
        EXPECT_TRUE(client.Complete()) << client.ErrorText();
        EXPECT_EQ(client.Document(), "{\"lights\":3}");
        // The connection went to the address, and the device was asked by it.
        const std::string r = server.requests().back();
        EXPECT_EQ(RequestHeader(r, "Host"), "127.0.0.1:" + std::to_string(server.port())) << r;
      } else {
        EXPECT_FALSE(client.Complete());
        EXPECT_EQ(client.ResultCode(), tavlo::KHttpNoResponse);
        EXPECT_EQ(client.ErrorText().substr(0, std::string(c.reason).size()), c.reason) << client.ErrorText();
      }
    }
}

// What a person is shown to decide on: the certificate's subject, its names,
// and the PinnedKey line that trusts it, as openssl works it out; also asked
// by the TLSName, and nothing of a request sent.
TEST(HttpAuth, TheCertificateAsShownForTrustOnFirstUse) {
  TempDir dir;
  const TDeviceCertificate bridge(dir.path(), "bridge-001788");
  ASSERT_TRUE(bridge.made) << bridge.said;
  TLoopbackServer server(TLoopbackReply(TLoopbackServer::response(200, "x")), TLoopbackTls{bridge.cert, bridge.key});
  for (const std::string tlsName : {"", "bridge-001788"}) {
    SCOPED_TRACE(tlsName);
    THttpOptions options;
    options.tlsName = tlsName;
    const tavlo::TPeerCertificate seen = tavlo::ReadPeerCertificate("https://" + server.url("/"), options);
    EXPECT_EQ(seen.error, "");
    EXPECT_EQ(seen.subject, "CN=bridge-001788");
    EXPECT_EQ(seen.names, std::vector<std::string>{"DNS:bridge-001788"});
    EXPECT_EQ(seen.pinnedKey, bridge.pin);
  }
  EXPECT_EQ(server.connectionCount(), 2);
  for (const std::string& r : server.requests()) EXPECT_EQ(r, "");

  // A device that speaks no TLS, or is not there, shows none, and says why.
  TLoopbackServer plain(TLoopbackReply(TLoopbackServer::response(200, "x")));
  for (const std::string& url : {"https://" + plain.url("/"),
                                "https://127.0.0.1:" + std::to_string(TLoopbackServer::unusedPort()) + "/"}) {
    SCOPED_TRACE(url);
    const tavlo::TPeerCertificate seen = tavlo::ReadPeerCertificate(url, {});
    EXPECT_NE(seen.error, "");
    EXPECT_EQ(seen.pinnedKey, "");
  }
}
