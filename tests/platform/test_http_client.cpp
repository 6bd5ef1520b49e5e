// THttpClient against real servers on 127.0.0.1 that write exact bytes.
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <gtest/gtest.h>
#include <thread>
#include <memory>
#include <stdexcept>

#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/HttpClient.h"
#include "support/DemoDevice.h"
#include "support/HttpLimits.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;
using TEnd = TLoopbackReply::TEnd;

namespace {

// Measured on the steady clock, so a change of the system time during a test can't distort a
// limit. The cast drops the fraction: 399.9 ms reads as 399, which matters where a test asks for
// at least the limit.
long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - since)
                               .count());
}

std::string ExpectedHead(const std::string& path, const std::string& host) {
  return "GET " + path + " HTTP/1.0\r\n" + "Host: " + host + "\r\n" + "Keep-Alive: 300\r\n" +
         "Connection: keep-alive\r\n" + "User-Agent: Tavlo/" TAVLO_VERSION "\r\n" + "\r\n";
}

// Ends with the blank line that closes the head, so a test appends chunks directly: a size in
// hexadecimal, the data, and a last chunk of size 0.
const std::string KChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// The two ways the client fetches: blocking this thread, or driven from
// this thread's event loop. Limits are kept by each on its own.
void Get(THttpClient& client, bool fromEventLoop, const std::string& url) {
  // Either call comes back when the transfer is over, so a test reads ResultCode(), Document() and
  // ErrorText() straight after it. Running a table through both ways is what keeps their behaviour
  // the same.
  if (fromEventLoop)
    client.HTTPMethodHandlingEvents("GET", url);
  else
    client.HTTPMethod("GET", url);
}
// Goes into SCOPED_TRACE, so a failure says which of the two ways broke.
const char* Way(bool fromEventLoop) { return fromEventLoop ? "from the event loop" : "blocking"; }

}  // namespace

// ---- What the device sees ------------------------------------------------

TEST(HttpRequest, SendsExactlyTheseBytesInThisOrder) {
  struct TCase {
    // Appended to the address without anything between, so it brings its own "/" or "\"; with ""
    // the URL ends at the port and the path must still come out as "/".
    const char* suffix;  // after "127.0.0.1:<port>" in the URL
    const char* path;    // on the request line
  };
  const TCase cases[] = {
      {"/index.htm", "/index.htm"},
      {"", "/"},
      {"/dir/page.htm?a=1&b=2", "/dir/page.htm?a=1&b=2"},
      // The fragment never leaves the client.
      {"/page.htm#top", "/page.htm"},
      // Within the path a backslash is an ordinary byte and goes out as it is.
      {"/a\\b.htm", "/a\\b.htm"},
      // A "\\" that ends the host starts the path, as in a browser.
      {"\\index.htm", "/index.htm"},
      // Blanks are not allowed on a request line; a browser sends them as %20.
      {"/my page.htm", "/my%20page.htm"},
  };
  // A new server and a new client for each row, so the recorded request belongs to that row and no
  // kept connection or earlier option can shape it.
  for (const bool fromEventLoop : {false, true})
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.suffix) + ", " + Way(fromEventLoop));
      TLoopbackServer server(TLoopbackReply(TLoopbackServer::response(200, "x")));
      THttpClient client;
      Get(client, fromEventLoop, server.url(c.suffix));
      EXPECT_EQ(client.ResultCode(), 200);
      EXPECT_EQ(client.ErrorText(), "");
      // Stops here when nothing or more than one request came, because the next line reads element
      // 0.
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_EQ(server.requests()[0], ExpectedHead(c.path, "127.0.0.1:" + std::to_string(server.port())));
    }
}

TEST(HttpRequest, SchemeAndHostAsWrittenAndPortOnlyWhenNot80) {
  TLoopbackServer server(TLoopbackReply(TLoopbackServer::response(200, "x")));
  const std::string port = std::to_string(server.port());
  // The second URL differs in the case of its scheme alone. The request must be the same for both,
  // since the scheme is not part of what is sent.
  for (const std::string& url :
       {"http://127.0.0.1:" + port + "/p.htm", "HTTP://127.0.0.1:" + port + "/p.htm"}) {
    THttpClient client;
    client.HTTPMethod("GET", url);
    EXPECT_EQ(client.ResultCode(), 200) << url;
  }
  // A name is looked up without holding the event loop up either.
  for (const bool fromEventLoop : {false, true}) {
    // The host is given as a name and without a scheme, which is taken as http. Host must then
    // repeat "localhost" as written, not the address it was resolved to.
    THttpClient byName;
    Get(byName, fromEventLoop, "localhost:" + port + "/p.htm");
    EXPECT_EQ(byName.ResultCode(), 200) << Way(fromEventLoop);
  }
  const auto requests = server.requests();
  // Two requests by address and then two by name, in the order they were made; the checks by index
  // below rest on that order.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], ExpectedHead("/p.htm", "127.0.0.1:" + port));
  EXPECT_EQ(requests[1], ExpectedHead("/p.htm", "127.0.0.1:" + port));
  EXPECT_EQ(requests[2], ExpectedHead("/p.htm", "localhost:" + port));
  EXPECT_EQ(requests[3], ExpectedHead("/p.htm", "localhost:" + port));

  // The default port is left out of Host; that needs port 80 itself.
  std::unique_ptr<TLoopbackServer> on80;
  // Binding port 80 often needs rights a test run does not have. The constructor's runtime_error
  // then turns into a skip that gives the reason; the checks above have already run by that time.
  try {
    on80 = std::make_unique<TLoopbackServer>(TLoopbackReply(TLoopbackServer::response(200, "x")), 80);
  } catch (const std::runtime_error& e) {
    GTEST_SKIP() << "port 80 not available here: " << e.what();
  }
  THttpClient client;
  client.HTTPMethod("GET", "127.0.0.1/index.htm");
  EXPECT_EQ(client.ResultCode(), 200);
  ASSERT_EQ(on80->requests().size(), 1u);
  EXPECT_EQ(on80->requests()[0], ExpectedHead("/index.htm", "127.0.0.1"));
}

// ---- Complete responses --------------------------------------------------

TEST(HttpResponse, StatusAndBodyAsServed) {
  struct TCase {
    const char* name;
    // The bytes as the server writes them, head and body, which lets a row leave out
    // Content-Length or use chunks.
    std::string raw;
    int status;
    std::string body;
  };
  // The chunked row is 5 bytes of "Hello" and 8 of ", device", 13 in all, with none of the size
  // lines left in the page. In the row without Content-Length the close of the connection is the
  // proper end of the body, so it counts as whole.
  const TCase cases[] = {
      {"200 with body", TLoopbackServer::response(200, "<html>reading</html>\r\n"), 200,
       "<html>reading</html>\r\n"},
      {"204 without body", "HTTP/1.0 204 No Content\r\n\r\n", 204, ""},
      {"404", TLoopbackServer::response(404, "not here"), 404, "not here"},
      {"500 from the server itself", TLoopbackServer::response(500, "oops"), 500, "oops"},
      {"no Content-Length, ends at close", "HTTP/1.0 200 OK\r\n\r\nuntil close", 200,
       "until close"},
      {"chunked, decoded", KChunkedHead + "5\r\nHello\r\n8\r\n, device\r\n0\r\n\r\n", 200,
       "Hello, device"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLoopbackServer server{TLoopbackReply(c.raw)};
    THttpClient client;
    client.HTTPMethod("GET", server.url("/index.htm"));
    EXPECT_EQ(client.ResultCode(), c.status);
    // Complete() tells whether the whole answer arrived, not whether the status is a good one: it
    // is true for the 404 too. It is also what tells a 500 sent by the device from a failure
    // without a response.
    EXPECT_TRUE(client.Complete());
    EXPECT_EQ(client.Document(), c.body);
  }
}

TEST(HttpResponse, ChunkedBodyArrivingInOddPiecesIsJoined) {
  TLoopbackReply reply;
  // The cuts fall where a decoder must remember its state: inside the first chunk's data ("ab",
  // "c"), inside the second's ("0123", "456789", the 10 bytes that size A announces), and between
  // the CR and LF after the final 0.
  reply.pieces = {KChunkedHead + "3\r\nab", "c\r\n", "A\r\n0123", "456789\r\n0\r", "\n\r\n"};
  // Without a pause the pieces could reach the client in a single read, and the cuts would test
  // nothing.
  reply.pauseMs = 20;
  TLoopbackServer server(reply);
  THttpClient client;
  client.HTTPMethod("GET", server.url("/"));
  EXPECT_EQ(client.ResultCode(), 200);
  EXPECT_TRUE(client.Complete());
  EXPECT_EQ(client.Document(), "abc0123456789");
}

TEST(HttpResponse, RedirectionIsReportedNotFollowed) {
  // Answers by path, so following the redirection would show twice: the page would be "followed"
  // and the server would have a second request.
  TLoopbackServer server([](const std::string& request) {
    if (request.starts_with("GET /moved.htm "))
      return TLoopbackReply(TLoopbackServer::response(200, "followed"));
    // The extra header text has to bring its own line end, as it stands among the lines of the
    // head.
    return TLoopbackReply(TLoopbackServer::response(301, "gone", "Location: /moved.htm\r\n"));
  });
  THttpClient client;
  client.HTTPMethod("GET", server.url("/index.htm"));
  EXPECT_EQ(client.ResultCode(), 301);
  EXPECT_EQ(client.Document(), "gone");
  EXPECT_EQ(server.requests().size(), 1u);
}

// ---- No response at all --------------------------------------------------

TEST(HttpResponse, NoResponseIs500AndIncomplete) {
  struct TCase {
    const char* name;
    TLoopbackReply reply;
    const char* scheme;
    // Whether the device sees a connection at all. A failed TLS handshake comes after the
    // connection, so it counts one; ftp is turned down before anything is opened, so it counts
    // none.
    bool connects;
  };
  const TCase cases[] = {
      {"closed without a byte", TLoopbackReply(""), "", true},
      {"reset without a byte", TLoopbackReply("", TEnd::Reset), "", true},
      {"no status line", TLoopbackReply("hello\r\n"), "", true},
      // A device that speaks only http gives no answer to https; nothing
      // but http and https is ever spoken.
      {"https to plain http", TLoopbackReply(TLoopbackServer::response(200, "x")), "https://", true},
      {"ftp", TLoopbackReply(TLoopbackServer::response(200, "x")), "ftp://", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLoopbackServer server(c.reply);
    THttpClient client;
    // An empty scheme leaves the bare "host:port/path" form; the others go in front of the same
    // address.
    client.HTTPMethod("GET", c.scheme + server.url("/index.htm"));
    EXPECT_EQ(client.ResultCode(), KHttpNoResponse);
    EXPECT_FALSE(client.Complete());
    EXPECT_EQ(server.connectionCount(), c.connects ? 1 : 0);
  }
}

TEST(HttpResponse, RefusedConnectionIs500AndIncomplete) {
  THttpClient client;
  const auto start = std::chrono::steady_clock::now();
  // The port has no listener, so the connection is refused. The time check below shows that the
  // refusal ends the request by itself and is not waited out.
  client.HTTPMethod("GET", "127.0.0.1:" + std::to_string(TLoopbackServer::unusedPort()) + "/");
  EXPECT_EQ(client.ResultCode(), KHttpNoResponse);
  EXPECT_FALSE(client.Complete());
  EXPECT_TRUE(client.Document().empty());
  EXPECT_LT(ElapsedMs(start), 5000);
}

// ---- Responses cut short -------------------------------------------------

// The status line arrived, so the status is known, but the body is not whole.
TEST(HttpResponse, CutShortIsIncompleteThoughTheStatusIsKnown) {
  struct TCase {
    const char* name;
    TLoopbackReply reply;
  };
  // Announces 100 bytes and sends 10. The two rows using it differ in how the connection ends, an
  // orderly close or a reset, and both must come out incomplete.
  const std::string announced100 = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
  const TCase cases[] = {
      {"fewer bytes than Content-Length, then close", TLoopbackReply(announced100)},
      {"fewer bytes than Content-Length, then reset", TLoopbackReply(announced100, TEnd::Reset)},
      {"chunk size not hexadecimal", TLoopbackReply(KChunkedHead + "5\r\nHello\r\nzz\r\nabc\r\n")},
      {"chunk shorter than its size", TLoopbackReply(KChunkedHead + "A\r\nabc")},
      {"no final empty chunk", TLoopbackReply(KChunkedHead + "5\r\nHello\r\n")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLoopbackServer server(c.reply);
    THttpClient client;
    client.HTTPMethod("GET", server.url("/"));
    // The status read before the break is kept. A caller that looks at 200 alone would take half a
    // page for a whole one, so Complete() has to be asked as well.
    EXPECT_EQ(client.ResultCode(), 200);
    EXPECT_FALSE(client.Complete());
  }
}

// ---- Silence -------------------------------------------------------------

TEST(HttpStall, SilentServerIsAbandonedAfterTheLimit) {
  constexpr long KLimitMs = 400;
  struct TCase {
    const char* name;
    std::string before;  // what the server says before falling silent
    int status;
  };
  const TCase cases[] = {
      {"silent from the start", "", KHttpNoResponse},
      {"silent after the headers", "HTTP/1.0 200 OK\r\nContent-Length: 50\r\n\r\n", 200},
      {"silent in the middle of the body",
       "HTTP/1.0 200 OK\r\nContent-Length: 50\r\n\r\n0123456789", 200},
  };
  // Lives to the end of the test, so the short limit is in force for each row's transfer.
  TStallLimit limit(KLimitMs);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLoopbackReply reply;
    // For the row that is silent from the start the reply is left without pieces, and TEnd::Hold
    // then keeps the connection open with nothing on it.
    if (!c.before.empty()) reply.pieces = {c.before};
    reply.end = TEnd::Hold;
    TLoopbackServer server(reply);
    THttpClient client;
    const auto start = std::chrono::steady_clock::now();
    client.HTTPMethod("GET", server.url("/"));
    const long elapsed = ElapsedMs(start);
    EXPECT_EQ(client.ResultCode(), c.status);
    EXPECT_FALSE(client.Complete());
    // The lower bound shows that the silence ended the transfer and not some earlier error. The
    // upper one, 900 ms for a limit of 400, leaves room for a busy machine and still catches a
    // limit that is counted twice.
    EXPECT_GE(elapsed, KLimitMs);
    EXPECT_LT(elapsed, KLimitMs + 500);
  }
}

// The limit is on silence, not on the whole transfer or its average rate.
TEST(HttpStall, SlowButSteadyServerIsNotAbandoned) {
  constexpr long KLimitMs = 600;
  TStallLimit limit(KLimitMs);
  TLoopbackReply reply;
  // Seven pieces with six pauses of 250 ms. A limit counted from the start would strike at 600 ms,
  // between "b" at 500 and "c" at 750; counted from the last byte it never gets past 250.
  reply.pieces = {"HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\n", "a", "b", "c", "d", "e", "f"};
  reply.pauseMs = 250;  // 1.5 s in all, more than twice the limit
  TLoopbackServer server(reply);
  THttpClient client;
  const auto start = std::chrono::steady_clock::now();
  client.HTTPMethod("GET", server.url("/"));
  // Proves that the transfer really outlasted the 600 ms limit; otherwise the page below would
  // show nothing. It sits 100 ms under the nominal 1.5 s.
  EXPECT_GE(ElapsedMs(start), 1400);
  EXPECT_EQ(client.ResultCode(), 200);
  EXPECT_TRUE(client.Complete());
  EXPECT_EQ(client.Document(), "abcdef");
}

// ---- One client, many polls ----------------------------------------------

TEST(HttpClient, EachRequestStartsAfresh) {
  TLoopbackServer first(TLoopbackReply(TLoopbackServer::response(200, "first page")));
  TLoopbackServer cut(TLoopbackReply("HTTP/1.0 200 OK\r\nContent-Length: 99\r\n\r\npartial"));
  TLoopbackServer second(TLoopbackReply(TLoopbackServer::response(404, "second")));
  THttpClient client;

  client.HTTPMethod("GET", first.url("/"));
  EXPECT_EQ(client.Document(), "first page");
  EXPECT_TRUE(client.Complete());

  // A refused connection straight after a good page: status, completeness and page must all be
  // those of the new request, with nothing of "first page" left to be taken for a fresh reading.
  client.HTTPMethod("GET", "127.0.0.1:" + std::to_string(TLoopbackServer::unusedPort()) + "/");
  EXPECT_EQ(client.ResultCode(), KHttpNoResponse);
  EXPECT_FALSE(client.Complete());
  EXPECT_EQ(client.Document(), "");

  // Leaves the client in the middle of a body, so the next request shows that neither "partial"
  // nor the 99 announced bytes carry over to it.
  client.HTTPMethod("GET", cut.url("/"));
  EXPECT_FALSE(client.Complete());

  client.HTTPMethod("GET", second.url("/"));
  EXPECT_EQ(client.ResultCode(), 404);
  EXPECT_TRUE(client.Complete());
  EXPECT_EQ(client.Document(), "second");
  // The request after two failures is the plain one, with the host of the new server and not of an
  // earlier one.
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(second.requests()[0],
            ExpectedHead("/", "127.0.0.1:" + std::to_string(second.port())));
}

// A device that keeps the connection open after a whole answer, as HTTP/1.1
// allows, serves one request per connection: each poll by a client of its
// own must come on a connection of its own, or it waits on the old one for
// an answer that never comes (a kept client: see HttpKeepAlive).
TEST(HttpClient, EveryPollConnectsAfreshEvenToADeviceThatKeepsTheConnection) {
  // Waiting on an old connection would cost 1500 ms, well over the 1000 ms each poll is allowed
  // below, so such a wait can't pass unnoticed.
  TStallLimit stall(1500);
  TLoopbackServer device(TLoopbackReply("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage", TEnd::Hold));
  for (bool fromEventLoop : {true, false}) {
    SCOPED_TRACE(Way(fromEventLoop));
    // The device serves both ways in turn and its count runs on, so each way is measured from
    // where it started.
    const int before = device.connectionCount();
    for (int poll = 0; poll < 3; ++poll) {
      // Made inside the loop: its end closes the connection before the next poll, which is why 3
      // polls must make 3 connections.
      THttpClient client;
      const auto start = std::chrono::steady_clock::now();
      Get(client, fromEventLoop, device.url("/"));
      EXPECT_TRUE(client.Complete()) << client.ErrorText();
      EXPECT_EQ(client.Document(), "page");
      EXPECT_LT(ElapsedMs(start), 1000);
    }
    EXPECT_EQ(device.connectionCount() - before, 3);
  }
}

// ---- Saving --------------------------------------------------------------

TEST(HttpClient, SavesEightBitBodyByteForByte) {
  const char raw[] = "line 1\r\nline 2\n\r\0 \xff\xfe\x80\x01\r\n";
  // The length is given because the text holds a NUL byte in the middle, where a plain C string
  // would end. The 1 taken off is the terminator the compiler adds.
  std::string body(raw, sizeof raw - 1);
  // Adds each byte value once, 0 to 255. The counter is an int because an 8-bit one would wrap
  // round before reaching 256 and never end the loop.
  for (int b = 0; b < 256; ++b) body += static_cast<char>(b);
  TLoopbackServer server(TLoopbackReply(TLoopbackServer::response(200, body)));
  THttpClient client;
  client.HTTPMethod("GET", server.url("/index.htm"));
  ASSERT_TRUE(client.Complete());
  EXPECT_EQ(client.Document(), body);

  TempDir dir;
  const std::string path = dir.file("index.htm");
  // Puts a file in the way, so the comparison below shows that saving replaces the old content and
  // leaves no part of it.
  WriteFileAtomically(path, "an older and longer page than the new one, to be replaced whole");
  client.SaveToFile(path);
  EXPECT_EQ(ReadFileBytes(path), body);

  // A missing folder is not created for the caller. The failure comes as an exception, since
  // SaveToFile's callers here get no result to test.
  EXPECT_THROW(client.SaveToFile(dir.file("no/such/folder/index.htm")), EInOutError);
}

// ---- Why a transfer failed ---------------------------------------------

TEST(HttpClient, FailureReasonsAreWordedForALogLine) {
  // The limit is part of the wording under test: "no answer for 400 ms" has to change along with
  // this number.
  TStallLimit limit(400);
  const std::string announced100 = "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
  struct TCase {
    const char* name;
    TLoopbackReply reply;
    // The request then goes to a port without a listener, and the row's reply is not used.
    bool refused;
    const char* reason;  // the start of ErrorText()
  };
  // For "closed early" the reason counts what is missing: 100 announced less 10 received leaves
  // 90. The reset row stops at the bracket, because what follows in the text is a detail of the
  // connection.
  const TCase cases[] = {
      {"refused", {}, true, "connection refused"},
      {"silent", TLoopbackReply("", TEnd::Hold), false, "no answer for 400 ms"},
      {"closed early", TLoopbackReply(announced100), false,
       "response cut short (transfer closed with 90 bytes remaining to read)"},
      {"reset", TLoopbackReply(announced100, TEnd::Reset), false, "response cut short ("},
      {"closed without a byte", TLoopbackReply(""), false, "empty reply from server"},
  };
  for (const bool fromEventLoop : {false, true})
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + Way(fromEventLoop));
      TLoopbackServer server(c.reply);
      THttpClient client;
      Get(client, fromEventLoop,
          c.refused ? "127.0.0.1:" + std::to_string(TLoopbackServer::unusedPort()) + "/" : server.url("/"));
      EXPECT_FALSE(client.Complete());
      // Compares as many characters as the row gives. "response cut short (" is 20 long, so the
      // first 20 of the reason must match and the rest is free; the whole text is printed on a
      // failure.
      EXPECT_EQ(client.ErrorText().substr(0, std::string(c.reason).size()), c.reason) << client.ErrorText();
    }
}

// ---- Limits on the whole response ---------------------------------------

// A server that drips its page a byte at a time is never silent for long;
// the deadline on the whole response still ends it.
TEST(HttpLimits, DrippingServerIsAbandonedAtTheDeadline) {
  // The three times work together. A byte every 50 ms stays far below the 400 ms stall limit,
  // while the 100 bytes would take about 5 s, far beyond 800 ms, so the deadline alone can end
  // this transfer.
  constexpr long KDeadlineMs = 800;
  TStallLimit limit(400);
  TDeadline deadline(KDeadlineMs);
  TLoopbackReply reply;
  reply.pieces = {"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n"};
  for (int i = 0; i < 100; ++i) reply.pieces.push_back("x");
  reply.pauseMs = 50;
  reply.end = TEnd::Hold;
  for (const bool fromEventLoop : {false, true}) {
    SCOPED_TRACE(Way(fromEventLoop));
    TLoopbackServer server(reply);
    THttpClient client;
    const auto start = std::chrono::steady_clock::now();
    Get(client, fromEventLoop, server.url("/"));
    const long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, KDeadlineMs);
    EXPECT_LT(elapsed, KDeadlineMs + 500);
    // The head came long before the deadline, so the status is known although the page is given
    // up.
    EXPECT_EQ(client.ResultCode(), 200);
    EXPECT_FALSE(client.Complete());
    EXPECT_EQ(client.ErrorText(), "no complete answer within 800 ms");
  }
}

// A body over 4 MB fails like one cut short, and no more than the limit is
// ever held, however the length is told.
TEST(HttpLimits, BodyOverFourMegabytesIsAFailure) {
  const std::string atLimit(KHttpBodyLimit, 'a');
  // One byte more than may be held, the smallest excess there is; with the row of exactly the
  // limit it fixes the boundary to the byte.
  const std::string over = atLimit + "b";
  std::string chunkedOver = KChunkedHead;
  // Cuts the body into chunks of 65536 bytes, each with its size in hexadecimal. With a limit of
  // 4194304 bytes that makes 64 chunks headed "10000" and a last one headed "1", so no single
  // chunk is over the limit and the client has to add them up.
  for (size_t i = 0; i < over.size(); i += 65536) {
    const std::string part = over.substr(i, 65536);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunkedOver += size + part + "\r\n";
  }
  chunkedOver += "0\r\n\r\n";
  struct TCase {
    const char* name;
    std::string raw;
    bool complete;
  };
  // In the last row 3 bytes arrive of 999999999 announced. It must fail as too long and not as cut
  // short, so the announced length is judged before the body is waited for.
  const TCase cases[] = {
      {"exactly 4 MB", TLoopbackServer::response(200, atLimit), true},
      {"one byte over, announced", TLoopbackServer::response(200, over), false},
      {"one byte over, until close", "HTTP/1.0 200 OK\r\n\r\n" + over, false},
      {"one byte over, chunked", chunkedOver, false},
      {"announced far over, little sent", "HTTP/1.0 200 OK\r\nContent-Length: 999999999\r\n\r\nabc", false},
  };
  for (const bool fromEventLoop : {false, true})
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + Way(fromEventLoop));
      TLoopbackServer server{TLoopbackReply(c.raw)};
      THttpClient client;
      Get(client, fromEventLoop, server.url("/"));
      EXPECT_EQ(client.ResultCode(), 200);
      EXPECT_EQ(client.Complete(), c.complete);
      // Holds for the failures too: what is left in the client after an oversized body may be part
      // of it, but not more than the limit.
      EXPECT_LE(client.Document().size(), KHttpBodyLimit);
      if (c.complete) {
        EXPECT_EQ(client.Document().size(), KHttpBodyLimit);
      } else {
        EXPECT_EQ(client.ErrorText(), "response over 4 MB");
      }
    }
}

// ---- The same bytes on both paths ---------------------------------------

namespace {

// What a fetch came to, compared whole.
struct TFetched {
  // The tables and Fetched() fill these fields by position: completeness, status, body, reason. A
  // new order here has to be followed in all those places.
  bool complete;
  int status;
  std::string body;
  std::string error;
};

// Lets a failed check print the outcome in words. The body is cut to 60 characters, so a long page
// does not bury the status and the reason.
std::ostream& operator<<(std::ostream& os, const TFetched& f) {
  return os << (f.complete ? "complete " : "failed ") << f.status << " [" << f.body.substr(0, 60) << "] \""
            << f.error << "\"";
}

// The device's own address is fetched by Tavlo's own client, its name by
// libcurl.
std::string UrlOn(const TLoopbackServer& server, bool byName) {
  return (byName ? "localhost:" : "127.0.0.1:") + std::to_string(server.port()) + "/";
}
const char* Path(bool byName) { return byName ? "libcurl" : "own client"; }

std::string Repeat(const std::string& s, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += s;
  return out;
}

}  // namespace

// Every kind of response a device may send, well-formed or hostile, and
// every way it may end: both paths record the same page or refuse it for the
// same reason, blocking or from the event loop.
TEST(HttpBothPaths, TheSameBytesComeToTheSameOutcome) {
  // Rows that fall silent expect this number in their reason, "no answer for 300 ms". It also has
  // to stay well above the 30 ms pauses of the row sent in pieces.
  TStallLimit limit(300);
  // Exactly 22 bytes, and many rows count on it: those that write Content-Length: 22 out, the
  // chunks of 10 and 12 bytes, and the "12 bytes remaining" after 10 have been sent. Changing the
  // page means changing them all.
  const std::string page = "<html>12.5;13.0</html>";
  const std::string ok = TLoopbackServer::response(200, page);
  // Stops before the blank line, so a row can add further headers, and then has to close the head
  // itself with another line end.
  const std::string lengthHead = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) + "\r\n";
  // Each line is 7 + 1000 + 2 = 1009 bytes, so 110 of them make 110990, over the 100 KB limit
  // though no single line comes near it.
  const std::string pads = Repeat("X-Pad: " + std::string(1000, 'p') + "\r\n", 110);
  const std::string cut = "response cut short (";
  struct TCase {
    const char* name;
    TLoopbackReply reply;
    // A refused response keeps the status once its status line has been accepted, as with a bad
    // Content-Length after a 200. If the status line itself is refused, or just interim answers
    // came before the failure, it is KHttpNoResponse.
    TFetched expected;
  };
  // The head limit counts across parts. An interim answer is 25 bytes, and 204800 / 25 = 8192 of
  // them come to 200 KB; 1100 trailer lines of 107 bytes come to 117700. Neither has a long line,
  // so a limit per line or per head would let both through. After the trailers the body "abc" is
  // still there, as it was read before them.
  const TCase cases[] = {
      // Recorded.
      {"length", TLoopbackReply(ok), {true, 200, page, ""}},
      {"length, the device keeps the connection", TLoopbackReply(ok, TEnd::Hold), {true, 200, page, ""}},
      {"until the close", TLoopbackReply("HTTP/1.0 200 OK\r\n\r\n" + page), {true, 200, page, ""}},
      {"chunked, sizes of 16 hex digits and a trailer",
       TLoopbackReply(KChunkedHead + "000000000000000a\r\n<html>12.5\r\n000000000000000C;x=1\r\n;13.0</html>\r\n"
                                     "0000000000000000\r\nX-Sum: 1\r\n\r\n"),
       {true, 200, page, ""}},
      {"chunked, the device keeps the connection", TLoopbackReply(KChunkedHead + "3\r\nabc\r\n0\r\n\r\n", TEnd::Hold),
       {true, 200, "abc", ""}},
      {"100 Continue, then the page", TLoopbackReply("HTTP/1.1 100 Continue\r\n\r\n" + ok), {true, 200, page, ""}},
      {"the same length twice", TLoopbackReply(lengthHead + "Content-Length: " + std::to_string(page.size()) +
                                               "\r\n\r\n" + page),
       {true, 200, page, ""}},
      {"bare line ends, a folded header", TLoopbackReply("HTTP/1.0 200 OK\nX-A: a\n b\nContent-Length: 3\n\nabc"),
       {true, 200, "abc", ""}},
      {"in pieces, slowly", [&] {
         // Built by a lambda called on the spot, since pieces and a pause are set on a reply after
         // it is made. The cuts fall inside the word "chunked", inside the chunk's five bytes and
         // between a CR and its LF.
         TLoopbackReply r;
         r.pieces = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chu", "nked\r\n\r\n5\r\nab", "cde\r\n0\r", "\n\r\n"};
         r.pauseMs = 30;
         return r;
       }(),
       {true, 200, "abcde", ""}},
      {"a 204 with a body", TLoopbackReply("HTTP/1.1 204 No Content\r\n\r\n" + page), {true, 204, "", ""}},
      {"a 304 with a body", TLoopbackReply("HTTP/1.1 304 Not Modified\r\nContent-Length: 22\r\n\r\n" + page),
       {true, 304, "", ""}},
      {"404", TLoopbackReply(TLoopbackServer::response(404, "gone")), {true, 404, "gone", ""}},
      // Refused for what the head says.
      {"a 110 KB head", TLoopbackReply(lengthHead + pads + "\r\n" + page), {false, 200, "", "response head over 100 KB"}},
      {"one header line of 110 KB", TLoopbackReply(lengthHead + "X-Pad: " + std::string(110 * 1024, 'p') + "\r\n\r\n" + page),
       {false, 200, "", "response head over 100 KB"}},
      {"200 KB of 100 Continue, then the page",
       TLoopbackReply(Repeat("HTTP/1.1 100 Continue\r\n\r\n", 200 * 1024 / 25) + ok),
       {false, KHttpNoResponse, "", "response head over 100 KB"}},
      {"trailers past the head limit",
       TLoopbackReply(KChunkedHead + "3\r\nabc\r\n0\r\n" + Repeat("X-T: " + std::string(100, 't') + "\r\n", 1100) + "\r\n"),
       {false, 200, "abc", "response head over 100 KB"}},
      {"two different lengths", TLoopbackReply(lengthHead + "Content-Length: 5\r\n\r\n" + page),
       {false, 200, "", "two different Content-Length values"}},
      {"a length with a sign", TLoopbackReply("HTTP/1.1 200 OK\r\nContent-Length: +22\r\n\r\n" + page),
       {false, 200, "", "invalid Content-Length"}},
      {"a length as a list", TLoopbackReply("HTTP/1.1 200 OK\r\nContent-Length: 22, 22\r\n\r\n" + page),
       {false, 200, "", "invalid Content-Length"}},
      {"a negative length", TLoopbackReply("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n" + page),
       {false, 200, "", "invalid Content-Length"}},
      {"a length past any number", TLoopbackReply("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n" + page),
       {false, 200, "", "invalid Content-Length"}},
      {"a length over 4 MB", TLoopbackReply("HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n" + page),
       {false, 200, "", "response over 4 MB"}},
      {"a NUL byte in a header", TLoopbackReply(lengthHead + std::string("X-A: a\0b\r\n\r\n", 12) + page),
       {false, 200, "", "NUL byte in the response head"}},
      {"a header line without a colon", TLoopbackReply(lengthHead + "Forged line\r\n\r\n" + page),
       {false, 200, "", "header line without a colon"}},
      {"HTTP/7.7", TLoopbackReply("HTTP/7.7 200 OK\r\nContent-Length: 22\r\n\r\n" + page),
       {false, KHttpNoResponse, "", "unsupported HTTP version"}},
      {"HTTP/2", TLoopbackReply("HTTP/2 200\r\nContent-Length: 22\r\n\r\n" + page),
       {false, KHttpNoResponse, "", "unsupported HTTP version"}},
      {"HTTP/1.2", TLoopbackReply("HTTP/1.2 200 OK\r\nContent-Length: 22\r\n\r\n" + page),
       {false, KHttpNoResponse, "", "unsupported HTTP version"}},
      {"101 Switching Protocols, then the page",
       TLoopbackReply("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n" + ok),
       {false, KHttpNoResponse, "", "unexpected interim response 101"}},
      {"102 Processing, then the page", TLoopbackReply("HTTP/1.1 102 Processing\r\n\r\n" + ok),
       {false, KHttpNoResponse, "", "unexpected interim response 102"}},
      {"gzip, chunked", TLoopbackReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
       {false, 200, "", "unknown transfer coding: \"gzip, chunked\""}},
      {"chunked twice", TLoopbackReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "3\r\nabc\r\n0\r\n\r\n"),
       {false, 200, "", "unknown transfer coding: \"chunked\""}},
      {"not HTTP at all", TLoopbackReply("Hello there\r\n\r\n" + page), {false, KHttpNoResponse, "", "not an HTTP response"}},
      {"a page without a head", TLoopbackReply(page), {false, KHttpNoResponse, "", "not an HTTP response"}},
      {"a blank line first", TLoopbackReply("\r\n" + ok), {false, KHttpNoResponse, "", "not an HTTP response"}},
      {"a code of two digits", TLoopbackReply("HTTP/1.1 20 OK\r\n\r\n" + page),
       {false, KHttpNoResponse, "", "malformed status line"}},
      // Refused for how the body comes.
      {"a chunk size of 17 hex digits", TLoopbackReply(KChunkedHead + "0000000000000000a\r\n0123456789\r\n0\r\n\r\n"),
       {false, 200, "", cut + "illegal or missing hexadecimal sequence in chunked-encoding)"}},
      {"a chunk size past any number", TLoopbackReply(KChunkedHead + "ffffffffffffffff\r\nabc"),
       {false, 200, "", "response over 4 MB"}},
      {"a chunk size that is not hexadecimal", TLoopbackReply(KChunkedHead + "zz\r\nabc\r\n0\r\n\r\n"),
       {false, 200, "", cut + "illegal or missing hexadecimal sequence in chunked-encoding)"}},
      {"a chunk longer than said", TLoopbackReply(KChunkedHead + "3\r\nabcd\r\n0\r\n\r\n"),
       {false, 200, "abc", cut + "chunk not followed by a line end)"}},
      // Every way it can end early.
      {"closed without a byte", TLoopbackReply(""), {false, KHttpNoResponse, "", "empty reply from server"}},
      {"closed inside the head", TLoopbackReply("HTTP/1.1 200 OK\r\nContent-Le"),
       {false, 200, "", cut + "connection closed before the response head ended)"}},
      {"closed inside the body", TLoopbackReply(lengthHead + "\r\n0123456789"),
       {false, 200, "0123456789", cut + "transfer closed with 12 bytes remaining to read)"}},
      {"closed before the last chunk", TLoopbackReply(KChunkedHead + "3\r\nabc\r\n"),
       {false, 200, "abc", cut + "transfer closed with outstanding read data remaining)"}},
      {"closed inside the trailer", TLoopbackReply(KChunkedHead + "3\r\nabc\r\n0\r\nX-T: 1\r\n"),
       {false, 200, "abc", cut + "transfer closed with outstanding read data remaining)"}},
      {"silent from the start", TLoopbackReply("", TEnd::Hold), {false, KHttpNoResponse, "", "no answer for 300 ms"}},
      {"silent inside the head", TLoopbackReply("HTTP/1.1 200 OK\r\n", TEnd::Hold), {false, 200, "", "no answer for 300 ms"}},
      {"silent inside the body", TLoopbackReply(lengthHead + "\r\n0123", TEnd::Hold),
       {false, 200, "0123", "no answer for 300 ms"}},
      {"silent after a body until the close", TLoopbackReply("HTTP/1.0 200 OK\r\n\r\n0123", TEnd::Hold),
       {false, 200, "0123", "no answer for 300 ms"}},
      {"reset without a byte", TLoopbackReply("", TEnd::Reset),
       {false, KHttpNoResponse, "", "recv failure: connection reset by peer"}},
  };
  for (const bool fromEventLoop : {false, true})
    for (const TCase& c : cases) {
      // Indexed by `byName`: 0 is the outcome of the client's own path, 1 that of libcurl.
      TFetched seen[2];
      for (const bool byName : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", " + Path(byName) + ", " + Way(fromEventLoop));
        // A new server for each path, so the second fetch gets the reply from its beginning and
        // not what the first one left.
        TLoopbackServer server(c.reply);
        THttpClient client;
        const auto start = std::chrono::steady_clock::now();
        Get(client, fromEventLoop, UrlOn(server, byName));
        seen[byName] = {client.Complete(), client.ResultCode(), client.Document(), client.ErrorText()};
        EXPECT_EQ(seen[byName].complete, c.expected.complete) << seen[byName];
        EXPECT_EQ(seen[byName].status, c.expected.status) << seen[byName];
        EXPECT_EQ(seen[byName].error, c.expected.error) << seen[byName];
        // For a failed response the page is not held against the table. What was gathered before
        // the failure is compared between the two paths below instead.
        if (c.expected.complete) {
          EXPECT_EQ(seen[byName].body, c.expected.body);
        }
        // Well above the 300 ms limit, so the silent rows have time to end by it, while a path
        // that missed the end of an answer and waited on would be caught.
        EXPECT_LT(ElapsedMs(start), 2000);
      }
      // Whatever was expected, the two paths agree on all of it.
      SCOPED_TRACE(std::string(c.name) + ", " + Way(fromEventLoop));
      // Compared field by field, so a failure names what differs. This also covers the body of a
      // refused response, where a caller could otherwise see a different remainder depending on
      // how the device was addressed.
      EXPECT_EQ(seen[0].complete, seen[1].complete);
      EXPECT_EQ(seen[0].status, seen[1].status);
      EXPECT_EQ(seen[0].error, seen[1].error);
      EXPECT_EQ(seen[0].body, seen[1].body);
    }
}

namespace {

// The process's resident memory now, in KB.
long RssKb() {
  // Linux reports the figure as a line like "VmRSS:   51234 kB". The 6 characters of the label are
  // cut off, and stol skips the blanks and stops at the unit. Without such a line the result is
  // -1.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The most resident memory seen while something runs, sampled from a thread
// of its own.
class TRssPeak {
public:
  // The members are set up in the order they are declared, so `start_` is ready when `peak_`
  // copies it. The thread starts in the body, when `done_` and the rest exist for it to use.
  TRssPeak() : start_(RssKb()), peak_(start_) {
    thread_ = std::thread([this] {
      while (!done_) {
        // Just this thread writes the peak once it runs, so reading and then storing it loses no
        // update. The explicit load() gives std::max two values of the same type.
        peak_ = std::max(peak_.load(), RssKb());
        // Samples about every 5 ms; a rise that comes and goes between two samples is not seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  // A std::thread destroyed while still joinable ends the program, so the sampler is stopped even
  // when a test leaves early.
  ~TRssPeak() { Stop(); }
  // How far the memory grew over where it started, in MB.
  long GrowthMb() {
    // Ends the sampling first, so the peak is final when it is read; a later call gives the same
    // figure. The division drops the rest: a growth of 2047 KB counts as 1 MB.
    Stop();
    return (peak_ - start_) / 1024;
  }

private:
  // May run twice, from GrowthMb() and again from the destructor. After the first join the thread
  // is no longer joinable, and the second call does nothing. The flag has to be set before the
  // join, or the wait would not end.
  void Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long start_;
  std::atomic<long> peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A chunked page followed by trailer lines that never end, a megabyte at a
// time.
TLoopbackReply EndlessTrailers() {
  TLoopbackReply reply;
  // The first piece finishes the body with its 0 chunk but leaves out the blank line that would
  // end the trailers. The second is 10000 lines of 103 bytes, about a megabyte, and `repeatLast`
  // sends it over and over.
  reply.pieces = {KChunkedHead + "3\r\nabc\r\n0\r\n", Repeat("X-Trailer: " + std::string(90, 't') + "\r\n", 10000)};
  reply.repeatLast = true;
  return reply;
}

}  // namespace

// Bytes that keep coming never trip the stall limit; the head limit ends
// them, on either path and over TLS, long before memory grows.
TEST(HttpBothPaths, EndlessTrailersEndAtTheHeadLimitWithMemoryBounded) {
  TempDir dir;
  std::string said;
  // The message says why no certificate could be made; without one the https half could not run,
  // so the test stops.
  ASSERT_TRUE(MakeSelfSignedCertificate(dir.path(), said)) << said;
  for (const bool tls : {false, true})
    for (const bool byName : {false, true})
      for (const bool fromEventLoop : {false, true}) {
        SCOPED_TRACE(std::string(tls ? "https, " : "http, ") + Path(byName) + ", " + Way(fromEventLoop));
        std::unique_ptr<TLoopbackServer> server =
            tls ? std::make_unique<TLoopbackServer>(EndlessTrailers(), TLoopbackTls{dir.file("cert.pem"), dir.file("key.pem")})
                : std::make_unique<TLoopbackServer>(EndlessTrailers());
        // The certificate made above serves as its own CA file, so the handshake succeeds and the
        // failure looked for below comes from the trailers and not from TLS.
        THttpClient client({tls ? dir.file("cert.pem") : "", false, "", ""});
        const std::string url = (tls ? "https://" : "") + UrlOn(*server, byName);
        // Started after the server and its megabyte of reply have been built, so those are part of
        // the starting figure and not of the growth.
        TRssPeak rss;
        const auto start = std::chrono::steady_clock::now();
        Get(client, fromEventLoop, url);
        EXPECT_LT(ElapsedMs(start), 5000);
        // The bound leaves room for buffers, but a client that stored trailers until a time limit
        // ended them would soon pass it.
        EXPECT_LT(rss.GrowthMb(), 60);
        EXPECT_FALSE(client.Complete());
        EXPECT_EQ(client.ResultCode(), 200);
        EXPECT_EQ(client.ErrorText(), "response head over 100 KB");
        // The three bytes had been read as the body before the trailers began, and they stay
        // readable although the response as a whole has failed.
        EXPECT_EQ(client.Document(), "abc");
      }
}

// A TLS port that takes the connection and never answers the handshake is a
// silent device like any other: the stall limit ends it, not the deadline.
TEST(HttpLimits, AHandshakeThatNeverEndsIsAbandonedAtTheStallLimit) {
  constexpr long KLimitMs = 400;
  TStallLimit limit(KLimitMs);
  // Set far above the stall limit so that the two can be told apart: a transfer ended by the
  // deadline would take 5000 ms and break the upper bound of 900 ms below.
  TDeadline deadline(5000);
  // Speaks no TLS: it accepts the connection and sends nothing, so the client's opening of the
  // handshake stays without an answer.
  TLoopbackServer server(TLoopbackReply("", TEnd::Hold));
  for (const bool byName : {false, true})
    for (const bool fromEventLoop : {false, true}) {
      SCOPED_TRACE(std::string(byName ? "by name, " : "by address, ") + Way(fromEventLoop));
      // The certificate check is turned off, but the handshake is not: the silence comes before a
      // certificate could be seen, and the reason must still be the silence.
      THttpClient client({"", true, "", ""});
      const auto start = std::chrono::steady_clock::now();
      Get(client, fromEventLoop, "https://" + UrlOn(server, byName));
      const long elapsed = ElapsedMs(start);
      EXPECT_FALSE(client.Complete());
      EXPECT_EQ(client.ResultCode(), KHttpNoResponse);
      EXPECT_EQ(client.ErrorText(), "no answer for 400 ms");
      EXPECT_GE(elapsed, KLimitMs);
      EXPECT_LT(elapsed, KLimitMs + 500);
    }
}

// ---- From the event loop ------------------------------------------------

// While the device is silent the calling thread goes on handling events, and
// an abort ends the transfer at once.
TEST(HttpFromEventLoop, EventsAreHandledDuringTheTransferAndAnAbortEndsItAtOnce) {
  // Sends 3 of 50 bytes and holds, so the transfer is still unfinished when the abort comes.
  TLoopbackServer server(TLoopbackReply("HTTP/1.0 200 OK\r\nContent-Length: 50\r\n\r\nabc", TEnd::Hold));
  THttpClient client;
  using TClock = std::chrono::steady_clock;
  std::vector<TClock::time_point> beats;
  QTimer pulse;
  // The beats are recorded from this thread's event loop. If the transfer blocked the thread, none
  // would come until it was over, and the gap measured below would show it.
  QObject::connect(&pulse, &QTimer::timeout, [&] { beats.push_back(TClock::now()); });
  pulse.start(5);
  TClock::time_point abortedAt;
  // Also delivered by the event loop, so the abort comes from inside the running call, as a button
  // pressed during a poll would do it. The time is taken first, so the delay measured afterwards
  // includes the abort itself.
  QTimer::singleShot(600, [&] {
    abortedAt = TClock::now();
    AbortHttpTransfers();
  });
  const auto start = TClock::now();
  client.HTTPMethodHandlingEvents("GET", server.url("/"));
  const auto end = TClock::now();
  pulse.stop();

  EXPECT_EQ(client.ResultCode(), 200);
  EXPECT_FALSE(client.Complete());
  // The reason is that of an abort and not of a limit, although the device had been silent for
  // most of the 600 ms.
  EXPECT_EQ(client.ErrorText(), "abandoned");
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(end - abortedAt).count(), 200);
  // The pulse kept beating all through the transfer.
  ASSERT_GE(beats.size(), 20u);
  // The stretch before the first beat counts as a gap too, as that is where a blocking connect
  // would show. Reading front() relies on the check for at least 20 beats just above.
  long longestGapMs = std::chrono::duration_cast<std::chrono::milliseconds>(beats.front() - start).count();
  for (size_t i = 1; i < beats.size(); ++i)
    longestGapMs = std::max<long>(longestGapMs, std::chrono::duration_cast<std::chrono::milliseconds>(beats[i] - beats[i - 1]).count());
  EXPECT_LT(longestGapMs, 200);

  // An aborted client does no further transfer.
  client.HTTPMethodHandlingEvents("GET", server.url("/"));
  EXPECT_FALSE(client.Complete());
  // Still the one connection of the first call: the second call gave up before it connected.
  EXPECT_EQ(server.connectionCount(), 1);

  // The next poll's client is not hurt by the abandoned transfer.
  TLoopbackServer next(TLoopbackReply(TLoopbackServer::response(200, "next page")));
  // AbortHttpTransfers() names no client, so this shows that its effect stays with the clients
  // there were at the time and does not reach one made later.
  THttpClient nextClient;
  nextClient.HTTPMethodHandlingEvents("GET", next.url("/"));
  EXPECT_TRUE(nextClient.Complete()) << nextClient.ErrorText();
  EXPECT_EQ(nextClient.Document(), "next page");
}

// ---- Sign-in over plain http -------------------------------------------------

TEST(HttpSignIn, BasicAuthGoesOutOnlyWhileTheOptionsAskForIt) {
  TLoopbackServer server(TLoopbackReply(TLoopbackServer::response(200, "x")));
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // With Basic chosen the sign-in goes out with the first request. This server answers 200 and
  // asks for nothing, so waiting for a 401 would mean no sign-in is sent.
  THttpClient client({"", false, "user", "pass", tavlo::THttpAuth::Basic});
  client.HTTPMethod("GET", server.url("/index.htm"));
  // The same client without a user: nothing of the sign-in is left over.
  client.SetOptions({});
  client.HTTPMethod("GET", server.url("/index.htm"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string signedIn = ExpectedHead("/index.htm", host);
  // Finds the end of the Host line and steps over its CR and LF, so the new line is expected
  // directly after Host and before Keep-Alive. The rest of the head must be unchanged.
  signedIn.insert(signedIn.find("\r\n", signedIn.find("Host: ")) + 2, "Authorization: Basic dXNlcjpwYXNz\r\n");
  EXPECT_EQ(requests[0], signedIn);
  EXPECT_EQ(requests[1], ExpectedHead("/index.htm", host));
}

// ---- HTTPS -------------------------------------------------------------------

namespace {

const char* const KUser = "reader";
// Holds a colon and a letter outside ASCII on purpose. In Basic the user ends at the first colon,
// so later ones belong to the password, and the letter takes more than one byte in UTF-8, which
// both sides must treat alike.
const char* const KPassword = "Pa55:wörd-never-shown";

// The demo device serving HTTPS with a certificate made for this run, which
// no system store trusts, and asking for a sign-in.
class Https : public ::testing::Test {
protected:
  // Runs once before the first test of this fixture, so the certificates and the device are shared
  // by its tests.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    made_ = MakeSelfSignedCertificate(dir_->path(), said_);
    // The second certificate goes into a folder of its own, so it does not overwrite the one the
    // device serves. It gives the tests a valid certificate that is the wrong one.
    std::filesystem::create_directory(dir_->file("other"));
    if (made_) made_ = MakeSelfSignedCertificate(dir_->file("other/"), said_);
    // Without both certificates no device is started and `device_` stays null; SetUp() checks
    // `made_` before it touches the device.
    if (made_)
      device_ = new TDemoDevice({"--tls", QString::fromStdString(dir_->file("cert.pem")),
                                 QString::fromStdString(dir_->file("key.pem")), "--user", KUser, "--password",
                                 QString::fromUtf8(KPassword)});
  }
  // The device goes before the folder that holds the certificate and key it was started with.
  // Deleting a null pointer does nothing, so this also holds when the device was never made.
  static void TearDownTestSuite() {
    delete device_;
    device_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  // A failed ASSERT here keeps the test's body from running, so the tests can use the device
  // without checking it. The message is what the certificate maker or the device said.
  void SetUp() override {
    ASSERT_TRUE(made_) << said_;
    ASSERT_GT(device_->port(), 0) << device_->banner();
  }
  static std::string Url(const std::string& path) { return "https://" + device_->url(path); }
  static std::string File(const std::string& name) { return dir_->file(name); }

  // Pointers, so that nothing is made before main() begins: the objects come in SetUpTestSuite()
  // and go in TearDownTestSuite().
  static TempDir* dir_;
  static TDemoDevice* device_;
  static bool made_;
  static std::string said_;
};
TempDir* Https::dir_ = nullptr;
TDemoDevice* Https::device_ = nullptr;
bool Https::made_ = false;
std::string Https::said_;

}  // namespace

TEST_F(Https, TheDevicesOwnCertificateAsCaFileOrNoCheckAtAll) {
  struct TCase {
    const char* what;
    std::string caFile;
    bool insecure;
    // Compared as a beginning, so "certificate problem: " accepts whatever detail follows for a
    // certificate that does not match.
    const char* reason;  // the start of ErrorText(); nullptr when the page comes
  };
  const TCase cases[] = {
      {"its certificate as CA file", File("cert.pem"), false, nullptr},
      {"the system's store", "", false, "certificate problem: self-signed certificate"},
      {"another certificate as CA file", File("other/cert.pem"), false, "certificate problem: "},
      {"a CA file that is not there", File("missing.pem"), false, "error setting certificate file"},
      {"no check at all", "", true, nullptr},
  };
  for (const bool fromEventLoop : {false, true})
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + Way(fromEventLoop));
      // The options are given by position: CA file, no check, user, password. The way of signing
      // in keeps its default.
      THttpClient client({c.caFile, c.insecure, KUser, KPassword});
      Get(client, fromEventLoop, Url("/status.json"));
      if (!c.reason) {
        EXPECT_TRUE(client.Complete()) << client.ErrorText();
        EXPECT_EQ(client.ResultCode(), 200);
        EXPECT_NE(client.Document().find("\"sensors\""), std::string::npos) << client.Document();
      } else {
        EXPECT_FALSE(client.Complete());
        // A refused certificate counts as no response: the request was not answered, so there is
        // no status of the device to report.
        EXPECT_EQ(client.ResultCode(), KHttpNoResponse);
        EXPECT_EQ(client.ErrorText().substr(0, std::string(c.reason).size()), c.reason) << client.ErrorText();
        EXPECT_EQ(client.ErrorText().find(KPassword), std::string::npos) << client.ErrorText();
      }
    }
}

TEST_F(Https, BasicAuthRightAndWrong) {
  struct TCase {
    const char* user;
    std::string password;
    int status;
  };
  const TCase cases[] = {
      {KUser, KPassword, 200},
      {KUser, std::string(KPassword) + "x", 401},
      {"someone", KPassword, 401},
      {"", "", 401},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.user) + ":" + c.password);
    THttpClient client({File("cert.pem"), false, c.user, c.password});
    client.HTTPMethod("GET", Url("/index.htm"));
    // Being turned away is still a whole answer. The 401 comes as a status with Complete() true
    // and has to be told from a good page by its code.
    EXPECT_TRUE(client.Complete()) << client.ErrorText();
    EXPECT_EQ(client.ResultCode(), c.status);
  }
}

// A failed fetch never shows the password: it is never put into a reason.
// (Text that only happens to equal it, a host name, is not masked: see
// test_http_sign_in.cpp.)
TEST_F(Https, ThePasswordAppearsInNoErrorText) {
  struct TCase {
    std::string url;
    std::string password;
  };
  // Three places where a fetch can fail: at the certificate, as no CA file is given; at the
  // connection, as nothing listens; and at the scheme, before either.
  const TCase cases[] = {
      {Url("/status.json"), KPassword},
      {"https://127.0.0.1:" + std::to_string(TLoopbackServer::unusedPort()) + "/", KPassword},
      {"ftp://127.0.0.1/", KPassword},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.url);
    THttpClient client({"", false, KUser, c.password});
    client.HTTPMethod("GET", c.url);
    EXPECT_FALSE(client.Complete());
    // An empty reason would pass the search for the password without proving anything.
    EXPECT_FALSE(client.ErrorText().empty());
    EXPECT_EQ(client.ErrorText().find(c.password), std::string::npos) << client.ErrorText();
  }
}

// ---- A client kept from poll to poll -------------------------------------

namespace {

// What a poll came to, as a test reads it: the page, or "!" and why not.
std::string Outcome(const THttpClient& client) {
  // The mark in front keeps a reason from being mistaken for a page. The status is not part of it,
  // so a whole 404 reads as its body, "gone".
  return client.Complete() ? client.Document() : "!" + client.ErrorText();
}

// One client kept from poll to poll, as a device's is: the outcome of each
// of `n` polls of `url`, `idleMs` apart.
std::vector<std::string> PollsOfOneClient(bool fromEventLoop, const std::string& url, size_t n, int idleMs) {
  // Made outside the loop, unlike the clients of the earlier test, as a connection can be kept for
  // no longer than its client lives. When this function returns, the connection goes with it.
  THttpClient client;
  std::vector<std::string> polls;
  for (size_t i = 0; i < n; ++i) {
    // Waits between polls but not before the first: three polls 200 ms apart make two waits. The
    // event loop does not run meanwhile, so the client finds out about a closed connection at its
    // next poll.
    if (i > 0 && idleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
    Get(client, fromEventLoop, url);
    polls.push_back(Outcome(client));
  }
  return polls;
}

// Takes the whole outcome in one value, so two clients can be compared with a single check.
TFetched Fetched(const THttpClient& client) {
  return {client.Complete(), client.ResultCode(), client.Document(), client.ErrorText()};
}

bool operator==(const TFetched& a, const TFetched& b) {
  return a.complete == b.complete && a.status == b.status && a.body == b.body && a.error == b.error;
}

// KeepOpen goes on answering on the same connection, where Hold keeps it open but reads no further
// request from it.
TLoopbackReply Kept(const std::string& bytes) { return TLoopbackReply(bytes, TEnd::KeepOpen); }

// Waits up to a second for the device to see its connections closed down to
// `open`.
bool OpenBecomes(const TLoopbackServer& server, int open) {
  // The device learns of a close a moment after the client has done it, so a single look could
  // come too early. The count is read once more at the end, so a change during the last wait still
  // counts.
  const auto start = std::chrono::steady_clock::now();
  while (server.openConnectionCount() != open && ElapsedMs(start) < 1000)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return server.openConnectionCount() == open;
}

}  // namespace

// The connection goes on to the next poll only where the device allows it
// and the last answer ended where its head said; a connection the device
// closed while idle costs no reading and says nothing.
TEST(HttpKeepAlive, ReusedWhereTheDeviceAllowsFreshWhereNotAndNoReadingLost) {
  const std::string page11 = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage";
  const TLoopbackReply keeps = Kept(page11);
  // Works on a copy, so `keeps` itself stays as it is for the other rows. After `ms` without a
  // request the device ends the connection, by a reset or by a close.
  auto idle = [&](int ms, bool reset) {
    TLoopbackReply r = keeps;
    r.idleCloseMs = ms;
    r.idleReset = reset;
    return r;
  };
  auto closesAfter = [&](int n) {
    TLoopbackReply r = keeps;
    r.closeAfter = n;
    return r;
  };
  // Without pieces the device sends no byte, which is what allows the client to ask again: no part
  // of an answer can be lost or taken twice.
  TLoopbackReply unanswered;  // the request read, then the connection closed
  TLoopbackReply unansweredReset;
  unansweredReset.end = TEnd::Reset;
  struct TCase {
    const char* name;
    std::vector<TLoopbackReply> replies;  // in turn, the last for the rest
    // Its length also sets how many polls are made.
    std::vector<std::string> polls;       // what each poll comes to
    int connections;                      // the device accepted
    // More requests than polls means that one was sent a second time: 4 requests for 3 polls is
    // one repeat.
    int requests;                         // the device read
    int idleMs = 0;                       // between polls
  };
  const std::vector<std::string> three(3, "page");
  // In "closed as the request came" poll 1 gets its page, poll 2's request is read and dropped, it
  // is sent again on connection 2 and answered, and poll 3 reuses that: 2 connections, 4 requests.
  // With timeout=1 a wait of 600 ms already leads to a new connection, so the client stops reusing
  // before the announced second is up; with 3 seconds it still reuses.
  const TCase cases[] = {
      // Kept.
      {"HTTP/1.1 with a length", {keeps}, three, 1, 3},
      {"HTTP/1.0 that says keep-alive", {Kept("HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 4\r\n\r\npage")},
       three, 1, 3},
      {"chunked", {Kept(KChunkedHead + "4\r\npage\r\n0\r\n\r\n")}, three, 1, 3},
      {"a status that is not a page keeps it too",
       {Kept("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"), keeps},
       {"gone", "page", "page"}, 1, 3},
      // Fresh for each poll, though the device would keep it open.
      {"Connection: close", {Kept("HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 4\r\n\r\npage")},
       three, 3, 3},
      {"HTTP/1.0 that does not say keep-alive", {Kept("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\npage")}, three, 3, 3},
      {"a body read until the close", {TLoopbackReply("HTTP/1.1 200 OK\r\n\r\npage")}, three, 3, 3},
      {"bytes after the answer", {Kept(page11 + "HTTP/1.1 200 OK\r\n")}, three, 3, 3},
      {"idle longer than the device said it keeps it",
       {Kept("HTTP/1.1 200 OK\r\nKeep-Alive: timeout=1, max=100\r\nContent-Length: 4\r\n\r\npage")}, three, 3, 3, 600},
      {"idle for less than that",
       {Kept("HTTP/1.1 200 OK\r\nKeep-Alive: max=100, Timeout=3\r\nContent-Length: 4\r\n\r\npage")}, three, 1, 3, 600},
      {"an answer cut short",
       {TLoopbackReply("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npa", TEnd::Reset), keeps},
       {"!response cut short (recv failure: connection reset by peer)", "page", "page"}, 2, 3},
      // The device ends the connection itself.
      {"closed after two answers", {closesAfter(2)}, three, 2, 3},
      {"closed while idle", {idle(50, false)}, three, 3, 3, 200},
      {"reset while idle", {idle(50, true)}, three, 3, 3, 200},
      {"closed as the request came", {keeps, unanswered, keeps}, three, 2, 4},
      {"reset as the request came", {keeps, unansweredReset, keeps}, three, 2, 4},
      {"kept open but never read again: asked anew, then never kept",
       {TLoopbackReply(page11, TEnd::Hold)}, three, 3, 3},
      // A byte of the answer came: a failure like any other, not asked again.
      {"closed after a byte",
       {keeps, TLoopbackReply("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npa"), keeps},
       {"page", "!response cut short (transfer closed with 7 bytes remaining to read)", "page"}, 2, 3},
  };
  for (const bool fromEventLoop : {false, true})
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + Way(fromEventLoop));
      TLoopbackServer device(TLoopbackServer::inTurn(c.replies));
      // The polls are over and the client is gone when this returns, so the two counts below are
      // final.
      EXPECT_EQ(PollsOfOneClient(fromEventLoop, device.url("/"), c.polls.size(), c.idleMs), c.polls);
      EXPECT_EQ(device.connectionCount(), c.connections);
      EXPECT_EQ(static_cast<int>(device.requests().size()), c.requests);
      const std::string head = ExpectedHead("/", "127.0.0.1:" + std::to_string(device.port()));
      // A request on a kept connection and one sent again must be the same bytes as a first one.
      // An entry without bytes has no head to compare and is passed over.
      for (const std::string& request : device.requests())
        if (!request.empty()) {
          EXPECT_EQ(request, head);
        }
    }
}

// Whatever ends an answer badly ends it the same way over a kept connection
// as over a new one.
TEST(HttpKeepAlive, EveryFailureOverAKeptConnectionIsTheFailureOfANewOne) {
  // Keeps the row that holds its connection short; it runs twice per way, once for each client.
  TStallLimit limit(400);
  const TLoopbackReply keeps = Kept("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage");
  const TLoopbackReply failures[] = {
      TLoopbackReply("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\npartial"),
      TLoopbackReply("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\npartial", TEnd::Reset),
      TLoopbackReply("HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\npartial", TEnd::Hold),
      TLoopbackReply(KChunkedHead + "zz\r\n"),
      TLoopbackReply("HTTP/2 200\r\n\r\n"),
      TLoopbackReply("<html>no head</html>"),
      TLoopbackReply("HTTP/1.1 101 Switching Protocols\r\n\r\n"),
      TLoopbackReply("HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\n"),
      TLoopbackReply("HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy"),
  };
  for (const bool fromEventLoop : {false, true})
    for (const TLoopbackReply& failure : failures) {
      // The replies have no names, so the start of what the device sends stands in for one. Each
      // therefore needs a first piece.
      SCOPED_TRACE(failure.pieces[0].substr(0, 40) + ", " + Way(fromEventLoop));
      TLoopbackServer fresh(failure);
      THttpClient alone;
      Get(alone, fromEventLoop, fresh.url("/"));
      // Makes sure the model really is a failure, or the comparison could pass on two good pages.
      // The 503 is let through by its status, as a whole answer leaves no reason.
      ASSERT_TRUE(alone.ErrorText() != "" || alone.ResultCode() == 503);

      // The good page comes first and leaves a connection behind; the failing answer is then given
      // to the second request, over that connection.
      TLoopbackServer device(TLoopbackServer::inTurn({keeps, failure}));
      THttpClient client;
      Get(client, fromEventLoop, device.url("/"));
      ASSERT_EQ(Outcome(client), "page");
      Get(client, fromEventLoop, device.url("/"));
      EXPECT_EQ(Fetched(client), Fetched(alone));
      // One connection and two requests show that the failure did come over the kept connection,
      // and that the client did not ask again once part of an answer had arrived.
      EXPECT_EQ(device.connectionCount(), 1);
      EXPECT_EQ(device.requests().size(), 2u);
    }
}

// One connection at most is kept for a client, whichever way it asks: the
// one to the device it asked last, closed when it asks elsewhere or goes.
TEST(HttpKeepAlive, AtMostOneConnectionIsKeptAndItEndsWithTheClient) {
  const TLoopbackReply keeps = Kept("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage");
  // Two devices, so that asking one can be seen to close the connection to the other. Each count
  // is read at the device, not from the client.
  TLoopbackServer first(keeps), second(keeps);
  {
    THttpClient client;
    client.HTTPMethod("GET", first.url("/"));
    EXPECT_TRUE(OpenBecomes(first, 1));
    client.HTTPMethod("GET", second.url("/"));
    EXPECT_TRUE(OpenBecomes(first, 0));
    EXPECT_TRUE(OpenBecomes(second, 1));
    // Asked by name, through libcurl: the plain path keeps nothing meanwhile.
    client.HTTPMethod("GET", UrlOn(first, true));
    EXPECT_EQ(Outcome(client), "page");
    // The request by name went through libcurl, and the connection that the other path had kept to
    // the second device is closed for it: the two paths do not keep one each.
    EXPECT_TRUE(OpenBecomes(second, 0));
    EXPECT_TRUE(OpenBecomes(first, 1));
    client.HTTPMethod("GET", second.url("/"));
    // And the other way round: going back to an address closes the connection libcurl had kept.
    EXPECT_TRUE(OpenBecomes(first, 0));
    EXPECT_TRUE(OpenBecomes(second, 1));
  }
  // The client ended with the block above, and with it the connection it still had to the second
  // device.
  EXPECT_TRUE(OpenBecomes(first, 0));
  EXPECT_TRUE(OpenBecomes(second, 0));
}

// Asked by name (through libcurl) a device's connection is kept the same
// way, for the same devices.
TEST(HttpKeepAlive, ByNameTooReusedWhereAllowedAndNoReadingLost) {
  const std::string page11 = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage";
  const TLoopbackReply keeps = Kept(page11);
  TLoopbackReply idle = keeps;
  idle.idleCloseMs = 50;
  struct TCase {
    const char* name;
    std::vector<TLoopbackReply> replies;
    int connections;
    // As above, 4 for three polls means that a request was sent a second time on a new connection.
    int requests;
    int idleMs = 0;
  };
  const TCase cases[] = {
      {"HTTP/1.1 with a length", {keeps}, 1, 3},
      {"Connection: close", {Kept("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\npage")}, 3, 3},
      {"HTTP/1.0 that does not say keep-alive", {Kept("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\npage")}, 3, 3},
      {"closed while idle", {idle}, 3, 3, 200},
      {"closed as the request came", {keeps, TLoopbackReply(), keeps}, 2, 4},
      {"kept open but never read again", {TLoopbackReply(page11, TEnd::Hold)}, 3, 3},
  };
  for (const bool fromEventLoop : {false, true})
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + Way(fromEventLoop));
      TLoopbackServer device(TLoopbackServer::inTurn(c.replies));
      // The device is addressed by name here, and each row must give three pages: what the device
      // does to its connections shows in the counts and not in the readings.
      EXPECT_EQ(PollsOfOneClient(fromEventLoop, UrlOn(device, true), 3, c.idleMs), std::vector<std::string>(3, "page"));
      EXPECT_EQ(device.connectionCount(), c.connections);
      EXPECT_EQ(static_cast<int>(device.requests().size()), c.requests);
    }
}

namespace {

// The process's descriptors of TCP connections to this port on 127.0.0.1,
// from /proc; with `inherited` those a started command would get.
int SocketsTo(int port, bool inherited) {
  std::set<std::string> inodes;
  // Lists the TCP connections of the whole system view, both ends of a loopback connection
  // included, so a match here must still be found among this process's own descriptors.
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // Reads the heading line away.
  std::getline(tcp, line);
  char remote[64];
  unsigned long inode = 0;
  // Takes the remote address and the inode from a line; the fields with a star are skipped and not
  // counted, hence the 2. The port is the hexadecimal part after the colon, 1F90 for 8080.
  // Matching the remote port picks the client's end, as the device's end has the client's port
  // there. The width 63 leaves room for the closing NUL.
  while (std::getline(tcp, line))
    if (std::sscanf(line.c_str(), "%*d: %*s %63s %*s %*s %*s %*s %*s %*s %lu", remote, &inode) == 2 &&
        std::strtol(std::strchr(remote, ':') + 1, nullptr, 16) == port)
      inodes.insert("socket:[" + std::to_string(inode) + "]");
  int n = 0;
  // Counts descriptors and not sockets, so a duplicate of the same socket would count as two.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code e;
    // A descriptor can be gone by the time its link is read. The error code turns that into a skip
    // instead of an exception.
    const std::string target = std::filesystem::read_symlink(entry.path(), e).string();
    if (e || !inodes.count(target)) continue;
    const int fd = std::stoi(entry.path().filename().string());
    // A descriptor without FD_CLOEXEC stays open in a program started by exec, which is what
    // inherited means here.
    if (!inherited || !(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) ++n;
  }
  return n;
}

}  // namespace

// A kept connection is one descriptor, which no command the program starts
// inherits, on either path.
TEST(HttpKeepAlive, TheKeptConnectionIsOneDescriptorNoCommandInherits) {
  for (const bool byName : {false, true}) {
    SCOPED_TRACE(Path(byName));
    TLoopbackServer device(Kept("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\npage"));
    THttpClient client;
    // Polls twice, so the descriptors are counted for a connection that has been reused and not
    // merely opened.
    for (int i = 0; i < 2; ++i) client.HTTPMethod("GET", UrlOn(device, byName));
    EXPECT_EQ(Outcome(client), "page");
    EXPECT_EQ(device.connectionCount(), 1);
    EXPECT_EQ(SocketsTo(device.port(), false), 1);
    // The count of one just above shows that the connection was found; this zero then means that
    // it is closed on exec, and not that the search missed it.
    EXPECT_EQ(SocketsTo(device.port(), true), 0);
  }
}
