#pragma once
// An HTTP/1.0 client: one GET, its status and its body. A plain http GET of a
// device's IP address, with none of the options below, goes over a socket
// of its own (platform/PlainHttp),
// anything else through libcurl (platform/CurlEngine); both send the same
// request, and both read the answer with THttpResponseReader, so the same
// bytes come to the same outcome on either path. The GET
// either blocks the calling thread or is driven from the calling thread's
// event loop, which meanwhile goes on handling events (windows paint, input
// and stop signals are heard); either way it returns only when the transfer
// has ended.
//
// A URL beginning "https://" is fetched over TLS, the server's certificate
// and name checked against the system's certificate store or a CA file of
// the options; a failed check is a failed fetch whose reason begins
// "certificate". Options may also sign in (Basic or Digest, as the device
// asks), send a bearer token or header lines of their own, pin a
// certificate's public key or name the name it is checked against; a request
// with any of those always goes through libcurl, so one device is asked the
// same way whichever its address. Without options a plain http request goes
// out byte for byte as it always has.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// KHttpBodyLimit and KHttpHeadLimit: what a response may hold.
#include "platform/HttpResponseReader.h"

namespace tavlo {

// Status that stands for "no response obtained" (no connection, stall, TLS
// failure, unreadable answer).
constexpr int KHttpNoResponse = 500;

// Give up when no byte has arrived for this long: counted from the start, so
// looking up the name, connecting and a TLS handshake fall under it too.
// Tests shorten it.
long HttpStallLimitMs();

// Give up when the whole response has taken this long, however steadily it
// arrives: a server that drips a byte at a time never trips the stall limit.
// Tests shorten it.
long HttpDeadlineMs();

// A run that must answer sooner (tavlo --once) gives up on a device after at
// most this long, both limits above included.
void LimitHttpWaitMs(long ms);

// The identification sent as "User-Agent: ".
std::string HttpUserAgent();

// How a sign-in is sent. Any: the first request goes without one and the
// device's 401 says which it wants (Basic or Digest), which is then sent;
// Basic: the Basic header goes with the first request; Digest: only Digest,
// never Basic, whatever the device offers.
enum class THttpAuth { Any, Basic, Digest };

// What a device may ask for beyond plain http. Everything of one device is
// in this value: two devices never share any of it.
struct THttpOptions {
  // PEM file of the certificates to trust for https instead of the system's
  // store, such as a device's own self-signed certificate. Empty: the store.
  // The certificate's names are still checked against the address (or
  // tlsName).
  std::string caFile{};
  // https without checking the certificate or the name at all.
  bool insecure = false;
  // The sign-in, sent as `auth` says when the user is not empty. The
  // password appears in no error text.
  std::string user{};
  std::string password{};
  THttpAuth auth = THttpAuth::Any;
  // Sent as "Authorization: Bearer <token>" with every request when not
  // empty; then no user is signed in.
  std::string token{};
  // Further header lines, each "Name: value", sent with every request after
  // the usual ones.
  std::vector<std::string> headers{};
  // "sha256//BASE64" (several joined by ";"): the certificate is trusted when
  // its public key is one of these, whatever it names and whoever signed it;
  // with a caFile as well it must pass both checks.
  std::string pinnedKey{};
  // The name the certificate is checked against (and the name asked for in
  // the handshake) instead of the host of the address; the connection still
  // goes to that host, and the Host header still names it.
  std::string tlsName{};
  // A text of the address (a key in its path) shown as "***" wherever the
  // program shows or writes the address or what the device said; the fetch
  // uses the address as it is. Empty: none.
  std::string secret{};

  // Whether any of it is a thing to keep to the owner: a password, a token,
  // a header (an API key) or the secret.
  bool HoldsSecrets() const { return !password.empty() || !token.empty() || !headers.empty() || !secret.empty(); }

  // Whether a request needs more than the plain path offers: any sign-in,
  // header or certificate setting.
  bool NeedsCurl() const {
    return !user.empty() || !token.empty() || !headers.empty() || !pinnedKey.empty() || !tlsName.empty();
  }

  bool operator==(const THttpOptions&) const = default;
};

// A client kept from one GET to the next keeps the device's connection
// open between them where the device allows it, on either path (one
// connection at most, closed with the client), as a browser does; a client
// made for each GET connects afresh each time.
class THttpClient {
public:
  explicit THttpClient(THttpOptions options = {});
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  // Options for the transfers to come; not while one runs.
  void SetOptions(THttpOptions options);
  const THttpOptions& Options() const;

  // One GET of the URL, on this thread. A URL without a scheme is plain
  // http; a scheme other than http and https fails like an unreachable
  // server.
  // Redirections are not followed. Returns when the response is complete or
  // the attempt failed.
  void HTTPMethod(const std::string& method, const std::string& url);

  // The same GET driven from this (the GUI) thread's event loop, which runs
  // until the transfer has ended. AbortHttpTransfers() ends it at once.
  // Without an application object it is HTTPMethod.
  void HTTPMethodHandlingEvents(const std::string& method, const std::string& url);

  // The same GET blocking this thread, for a thread whose event loop has
  // nothing to do meanwhile but hear a stop: the transfer also ends at once,
  // as abandoned, when stopFd turns readable (nothing is read from it).
  void HTTPMethodUntilStop(const std::string& method, const std::string& url, int stopFd);

  // Ends a transfer of this client at once, as failed; any later transfer of
  // this client fails before it starts. A blocking transfer may be aborted
  // from another thread; one driven from the event loop notices at the next
  // event of its own thread.
  void Abort();

  // The response's status code, KHttpNoResponse when there was none.
  int ResultCode() const { return status_; }
  // True only when the whole response arrived: a response cut short (reset,
  // fewer bytes than announced, broken chunking, stall, deadline, a body
  // over the limit, an abort) is not complete even when its status was read.
  bool Complete() const { return complete_; }
  // The body as bytes, chunked transfer decoded; the options' secret, where
  // the device repeats it, as "***" (as in ErrorText()).
  const std::string& Document() const { return body_; }
  // Why the transfer did not complete, in a few words for a log line
  // ("connection refused", "no answer for 90 s", "response cut short (...)",
  // "response over 4 MB", "response head over 100 KB", "certificate
  // problem: self-signed certificate", or a head refused as the reader says,
  // "unsupported HTTP version"); empty when it completed.
  const std::string& ErrorText() const { return error_; }
  // Replaces the file with the body whole (RewriteFileKeepingOld), without
  // waiting for the disk. Throws EInOutError when it cannot.
  void SaveToFile(const std::string& fileName) const;

  // The handle and the result, and what Abort reaches from another thread.
  struct TShared;

private:
  void TakeResult();
  std::shared_ptr<TShared> shared_;
  int status_ = KHttpNoResponse;
  bool complete_ = false;
  std::string body_;
  std::string error_;
};

// The text with every occurrence of the secret as "***"; an empty secret
// changes nothing.
std::string MaskSecret(std::string text, const std::string& secret);

// What an https device's certificate says, read by a handshake of its own
// that checks nothing and sends no request: what a person needs to decide
// whether to trust it.
struct TPeerCertificate {
  std::string subject;             // "CN=bridge-0017"
  std::vector<std::string> names;  // its other names: "DNS:bridge-0017", "IP:192.168.1.5"
  std::string pinnedKey;           // "sha256//...": the PinnedKey that trusts exactly it
  std::string error;               // why none was read; empty when one was
};

// The certificate the device at the URL shows (with the options' TLSName
// asked for, as a fetch asks). Blocks this thread, at most the stall limit.
TPeerCertificate ReadPeerCertificate(const std::string& url, const THttpOptions& options);

// Aborts every transfer now running through HTTPMethodHandlingEvents: the
// program is closing and will not wait for a device. GUI thread only.
void AbortHttpTransfers();

}  // namespace tavlo
