#pragma once
// A real HTTP server on 127.0.0.1 built on raw sockets, so that a test decides
// every byte that goes out and sees every byte that came in. Each connection
// is served on its own thread: the request head (up to the empty line) is
// read and recorded, then the reply is written piece by piece and the
// connection ended as asked, or kept open for the next request; a TLS handshake sent to a plain server is
// answered at once, as a request would be. Given a certificate it speaks the same over TLS
// (OpenSSL), for https.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace tavlo::test {

struct TLoopbackReply {
  enum class TEnd {
    Close,  // orderly close after the last piece
    Reset,  // abortive close (RST) after the last piece
    Hold,   // say nothing more and keep the connection open until the client
            // leaves or the server is destroyed
    KeepOpen,  // wait for the next request on the same connection and answer
               // it with the reply for it, as a device that keeps
               // connections alive does; the connection closes (orderly)
               // when the client leaves
  };

  TLoopbackReply() = default;
  TLoopbackReply(std::string bytes, TEnd end = TEnd::Close) : pieces{std::move(bytes)}, end(end) {}

  // Written in order with pauseMs between consecutive pieces.
  std::vector<std::string> pieces;
  int pauseMs = 0;
  // The last piece is written again and again, without end, until the
  // client leaves or the server is destroyed.
  bool repeatLast = false;
  TEnd end = TEnd::Close;
  // With KeepOpen: the connection is closed (orderly) after this many
  // answers on it; 0 for no such limit.
  int closeAfter = 0;
  // With KeepOpen: a connection that brings no next request for this long
  // is closed, orderly or, with idleReset, with a reset; 0 for never.
  int idleCloseMs = 0;
  bool idleReset = false;
};

// The PEM files of a certificate and its key (see MakeSelfSignedCertificate).
struct TLoopbackTls {
  std::string certFile;
  std::string keyFile;
};

class TLoopbackServer {
public:
  using TResponder = std::function<TLoopbackReply(const std::string& request)>;

  // Answers every request with the same reply. Port 0 picks a free one;
  // another port throws std::runtime_error when it cannot be had.
  explicit TLoopbackServer(TLoopbackReply reply, int port = 0);
  // Answers each request with what the function makes of it; the function
  // runs on a connection thread.
  explicit TLoopbackServer(TResponder responder, int port = 0);
  // The same reply over TLS; throws std::runtime_error when the certificate
  // cannot be loaded.
  TLoopbackServer(TLoopbackReply reply, const TLoopbackTls& tls);
  ~TLoopbackServer();
  TLoopbackServer(const TLoopbackServer&) = delete;
  TLoopbackServer& operator=(const TLoopbackServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port><path>", the scheme-less form the program's users type.
  std::string url(const std::string& path = "/") const;

  // Replaces the reply for the requests still to come.
  void setReply(TLoopbackReply reply);
  // A responder that answers the server's requests with these replies in
  // turn, whichever connection they come on; the last one answers the rest.
  static TResponder inTurn(std::vector<TLoopbackReply> replies);

  // The raw request heads received so far, oldest first.
  std::vector<std::string> requests() const;
  // Connections accepted so far, and those still open on the server's side.
  int connectionCount() const { return connections_.load(); }
  int openConnectionCount() const { return open_.load(); }

  // A "HTTP/1.0 <status>" response with Content-Length and the body.
  static std::string response(int status, const std::string& body,
                              const std::string& extraHeaders = "");

  // A port on 127.0.0.1 where nothing listens (it was free a moment ago).
  static int unusedPort();

private:
  void acceptLoop();
  void serve(int fd);

  ssl_ctx_st* tls_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> open_{0};
  mutable std::mutex mutex_;
  TResponder responder_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace tavlo::test
