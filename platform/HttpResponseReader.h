#pragma once
// Reads one HTTP/1.x response to a GET as its bytes arrive, however they are
// split: the status, the body (chunked transfer decoded), whether it arrived
// whole and, when it cannot, why. It knows nothing of sockets; the plain-http
// path of THttpClient feeds it what a connection delivers.
//
// What it accepts, as a lenient client does: lines ended by CR LF or LF
// alone; interim 1xx responses, which are skipped; a body told by "Transfer-
// Encoding: chunked" (which wins), by "Content-Length", or read until the
// server closes; no body after 204 and 304. Whatever a server sends, it holds
// at most KHttpHeadLimit bytes of head and KHttpBodyLimit of body: a longer
// head or body, or one announced as longer, is a failure. Bytes after a whole
// response are ignored.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tavlo {

// The most head (status line, header lines, interim responses and chunked
// trailers together) a response may have.
constexpr size_t KHttpHeadLimit = 100 * 1024;

class THttpResponseReader {
public:
  enum class TState { More, Done, Failed };

  // Takes the next bytes received; the state after them. Once Done or
  // Failed it takes no more.
  TState Feed(const char* data, size_t size);
  // The server closed the connection: a body read until the close is whole
  // now, anything else still missing is a failure.
  TState Closed();

  TState State() const { return state_; }
  // The response's status code; 0 until its status line is read (an interim
  // response's does not count).
  int Status() const { return status_ != 0 ? status_ : (headStatus_ >= 200 ? headStatus_ : 0); }
  // Whether any byte at all arrived.
  bool AnyByte() const { return anyByte_; }
  // The body so far; the whole body once Done.
  std::string& Body() { return body_; }
  // Why it failed, in a few words ("transfer closed with 90 bytes remaining
  // to read"); empty unless Failed.
  const std::string& Error() const { return error_; }
  // It failed because the body is, or was announced as, over KHttpBodyLimit.
  bool TooLarge() const { return tooLarge_; }

private:
  enum class TPart { Head, Length, UntilClose, ChunkSize, ChunkData, ChunkEnd, Trailer, End };

  TState Fail(std::string why, bool tooLarge = false);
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
  bool chunked_ = false;
  bool haveLength_ = false;
  uint64_t length_ = 0;     // the announced length, then what is left of it
  uint64_t chunkLeft_ = 0;  // of the chunk being read
  size_t headBytes_ = 0;    // head read so far, interim responses included
  std::string line_;        // a line not yet ended
  std::string body_;
  std::string error_;
  bool tooLarge_ = false;
};

}  // namespace tavlo
