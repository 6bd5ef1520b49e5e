#pragma once
// Reads one HTTP/1.x response to a GET as its bytes arrive, however they are
// split: the status, the body (chunked transfer decoded), whether it arrived
// whole and, when it cannot, why. It knows nothing of sockets: both paths of
// THttpClient feed it, the plain-http one what its connection delivers,
// libcurl the head lines it has read and the body undecoded, so the same
// bytes get the same verdict whichever path brought them.
//
// What it accepts: a status line "HTTP/1.0" or "HTTP/1.1" and a three-digit
// code; lines ended by CR LF or LF alone; interim "100 Continue" answers,
// which are skipped; a body told by "Transfer-Encoding: chunked" (which
// wins), by "Content-Length", or read until the server closes; no body after
// 204 and 304 (any bytes sent there are ignored). What it refuses, as a
// response no device should send: another HTTP version, any other 1xx
// status (101 included: a page never switches protocols), a NUL byte in the
// head, a header line without a colon, a Content-Length that is not plain
// digits or that differs from an earlier one, a transfer coding other than
// chunked. Whatever a server sends, it holds at most KHttpHeadLimit bytes of
// head and KHttpBodyLimit of body: a longer head or body, or one announced
// as longer, is a failure. Bytes after a whole response are ignored (and
// leave the connection unfit for another request).
//
// Whether the connection may carry the next request: only after a response
// whose end its head told (a Content-Length, the end of its chunks, or no
// body at all), with nothing after it, that did not ask to close: an
// HTTP/1.1 answer unless it says "Connection: close", an HTTP/1.0 one only
// when it says "Connection: keep-alive".
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavlo {

// A body longer than this is not kept: the transfer ends there as failed, so
// a runaway server cannot make the program's memory grow.
constexpr size_t KHttpBodyLimit = 4 * 1024 * 1024;

// The most head (status line, header lines, interim responses and chunked
// trailers together) a response may have.
constexpr size_t KHttpHeadLimit = 100 * 1024;

class THttpResponseReader {
public:
  enum class TState { More, Done, Failed };
  // Why it failed: the body was cut short or its chunks were broken; the
  // head broke a rule above (or passed its limit); the body passed its limit.
  enum class TFault { None, CutShort, Refused, TooLarge };

  // A response that has no body whatever its head says (to HEAD).
  void ExpectNoBody() { noBody_ = true; }

  // Takes the next bytes received; the state after them. Once Done or
  // Failed it takes no more.
  TState Feed(const char* data, size_t size);
  // The server closed the connection: a body read until the close is whole
  // now, anything else still missing is a failure.
  TState Closed();
  // A fault of the head found by another reader of the same bytes (libcurl,
  // which checks some before handing them on): failed as if found here.
  void Refuse(std::string why) {
    if (state_ == TState::More) Fail(std::move(why), TFault::Refused);
  }

  TState State() const { return state_; }
  // The response's status code; 0 until its status line is read (an interim
  // response's does not count).
  int Status() const { return status_ != 0 ? status_ : (headStatus_ >= 200 ? headStatus_ : 0); }
  // Whether the head of the final response has ended.
  bool HeadDone() const { return status_ != 0; }
  // Whether any byte at all arrived.
  bool AnyByte() const { return anyByte_; }
  // The body so far; the whole body once Done.
  std::string& Body() { return body_; }
  // Why it failed, in a few words ("transfer closed with 90 bytes remaining
  // to read", "response head over 100 KB"); empty unless Failed.
  const std::string& Error() const { return error_; }
  TFault Fault() const { return fault_; }
  // It failed because the body is, or was announced as, over KHttpBodyLimit.
  bool TooLarge() const { return fault_ == TFault::TooLarge; }
  // The response is whole and the device left the connection fit for
  // another request (see above).
  bool KeepsConnection() const {
    return state_ == TState::Done && !untilClose_ && !surplus_ && !closeSaid_ && (http11_ || keepAliveSaid_);
  }
  // How long the device says it keeps an idle connection open
  // ("Keep-Alive: timeout=5"), in seconds; -1 when it does not say.
  long KeepAliveSeconds() const { return keepAliveSeconds_; }

private:
  enum class TPart { Head, Length, UntilClose, ChunkSize, ChunkData, ChunkEnd, Trailer, End };

  TState Fail(std::string why, TFault fault);
  // Takes one line of the head (without its line end); false when it failed.
  bool HeadLine(const std::string& line);
  bool EndOfHead();
  bool ChunkSizeLine(const std::string& line);
  // Appends to the body within the limit; false when that would pass it.
  bool Take(const char* data, size_t size);

  TState state_ = TState::More;
  TPart part_ = TPart::Head;
  int status_ = 0;
  int headStatus_ = 0;  // of the head being read, which may be an interim one
  bool anyByte_ = false;
  bool noBody_ = false;
  bool chunked_ = false;
  bool haveLength_ = false;
  bool http11_ = false;         // the head being read, then the final one, is HTTP/1.1
  bool keepAliveSaid_ = false;  // its "Connection:" says keep-alive
  bool closeSaid_ = false;      // a head of this response said "Connection: close"
  bool untilClose_ = false;     // the body ends where the connection does
  bool surplus_ = false;        // bytes came after the whole response
  long keepAliveSeconds_ = -1;
  int headLine_ = 0;        // lines of the head being read, its status line included
  uint64_t length_ = 0;     // the announced length, then what is left of it
  uint64_t chunkLeft_ = 0;  // of the chunk being read
  size_t headBytes_ = 0;    // head read so far, interim responses and trailers included
  std::string line_;        // a line not yet ended
  std::string body_;
  std::string error_;
  TFault fault_ = TFault::None;
};

}  // namespace tavlo
