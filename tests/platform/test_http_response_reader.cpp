// The response reader on exact bytes, fed whole, a byte at a time and in
// odd pieces: however a connection splits a response, the outcome is the
// same.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/HttpResponseReader.h"

using namespace tavlo;
using TState = THttpResponseReader::TState;

namespace {

// A snapshot of the reader after the last byte or the close. Read fills it by position, so the
// order of the fields must match the order of the values in its return statement. The strings are
// held by value because the reader itself ends with Read.
struct TOutcome {
  TState state;
  int status;
  std::string body;
  std::string error;
  bool tooLarge;
};

// Feeds the bytes in pieces of `piece` (0: whole), then tells of the close
// when the reader still wants more and `close` says the server closed.
TOutcome Read(const std::string& raw, size_t piece, bool close) {
  // A new reader for each call, so no state passes from one response or piece size to the next.
  THttpResponseReader reader;
  // Taking at least 1 keeps the step above zero even for an empty response, for which the loop
  // below feeds nothing.
  const size_t step = piece == 0 ? std::max<size_t>(raw.size(), 1) : piece;
  // Feeding stops as soon as the reader leaves More. With "abEXTRA" and a length of 2, a whole
  // feed hands over the extra bytes, while byte by byte they are never offered; both must give
  // "ab". The last piece is cut to what remains: 10 bytes in sevens go as 7 and 3.
  for (size_t at = 0; at < raw.size() && reader.State() == TState::More; at += step)
    reader.Feed(raw.data() + at, std::min(step, raw.size() - at));
  // A reader that is already Done or Failed is not told of the close, so a row may set `close`
  // even when its outcome is settled earlier. The close itself decides the rest: a body without a
  // length becomes Done, a short one Failed.
  if (close && reader.State() == TState::More) reader.Closed();
  return {reader.State(), reader.Status(), reader.Body(), reader.Error(), reader.TooLarge()};
}

// A complete head including its blank line, so a row appends its chunks directly.
const std::string KChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

}  // namespace

TEST(HttpResponseReader, EveryWayAResponseCanEndWhateverItsPieces) {
  struct TCase {
    const char* name;
    std::string raw;
    // False demands that the reader reach the state from the bytes alone, without the close to
    // help it.
    bool close;  // the server closes after these bytes
    TState state;
    // 0 where no final status line was accepted, as with HTTP/1.2 or a 103 answer; a failure after
    // a good status line keeps its 200.
    int status;
    // For a failed row this is the part received before the failure; left empty there, it is not
    // compared.
    std::string body;
    // Only a prefix is compared, so "illegal or missing hexadecimal sequence" also accepts the
    // longer message that ends in "in chunked-encoding".
    const char* error;  // the start of Error()
  };
  const std::string bigHeader = "X-Pad: " + std::string(KHttpHeadLimit, 'p') + "\r\n";
  // Several rows sit right at an edge. 4194305 and hexadecimal 400001 are the same number, one
  // above 4 * 1024 * 1024. Sixteen hex digits are a valid chunk size and seventeen are not, even
  // when the value is only 1. Sixteen f's therefore count as too large, while a twenty-digit
  // Content-Length counts as invalid. The row with a NUL gives its length, 29, because a plain
  // literal would end at the NUL; change that number along with the text.
  const TCase cases[] = {
      {"length, whole before any close", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, TState::Done, 200,
       "hello", ""},
      {"bare line ends", "HTTP/1.0 200 OK\nContent-Length: 5\n\nhello", false, TState::Done, 200, "hello", ""},
      {"name in any case, blanks round the value", "HTTP/1.1 404 Not Found\r\ncontent-LENGTH:   3  \r\n\r\nabc",
       false, TState::Done, 404, "abc", ""},
      {"bytes after the body are not taken", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nabEXTRA", true,
       TState::Done, 200, "ab", ""},
      {"no length: until the close", "HTTP/1.0 200 OK\r\n\r\nabc\r\n", true, TState::Done, 200, "abc\r\n", ""},
      {"no length, still open", "HTTP/1.0 200 OK\r\n\r\nabc", false, TState::More, 200, "abc", ""},
      {"status line without a reason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx", false, TState::Done, 200, "x",
       ""},
      {"empty body by length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, TState::Done, 200, "", ""},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, TState::Done, 204, "", ""},
      {"304 has no body even with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false,
       TState::Done, 304, "", ""},
      {"100 Continue answers are skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       false, TState::Done, 200, "ok", ""},
      {"chunk sizes of 16 hex digits", KChunked + "0000000000000002\r\nok\r\n0000000000000000\r\n\r\n", false,
       TState::Done, 200, "ok", ""},
      {"chunked, with an extension and a trailer",
       KChunked + "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: a\r\n\r\n", false, TState::Done, 200,
       "hello world", ""},
      {"chunked with bare line ends and upper-case hex",
       "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\nA\n0123456789\n0\n\n", false, TState::Done, 200, "0123456789",
       ""},
      {"chunked wins over a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", false,
       TState::Done, 200, "abcd", ""},
      {"a coding other than chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n4\r\nab", true,
       TState::Failed, 200, "", "unknown transfer coding: \"chunked, gzip\""},
      {"another interim answer", "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\n\r\nok", true, TState::Failed, 0,
       "", "unexpected interim response 103"},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\n\r\nok", true,
       TState::Failed, 0, "", "unexpected interim response 101"},
      {"another HTTP version", "HTTP/1.2 200 OK\r\n\r\nok", true, TState::Failed, 0, "", "unsupported HTTP version"},
      {"a lower-case name", "http/1.1 200 OK\r\n\r\nok", true, TState::Failed, 0, "", "not an HTTP response"},
      {"a NUL byte in the head", std::string("HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\nok", 29), true, TState::Failed, 200,
       "", "NUL byte in the response head"},
      {"a header line without a colon", "HTTP/1.1 200 OK\r\nX\r\n\r\nok", true, TState::Failed, 200, "",
       "header line without a colon"},
      {"a folded first header line", "HTTP/1.1 200 OK\r\n X\r\n\r\nok", true, TState::Failed, 200, "",
       "header line without a colon"},
      {"a length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok", true, TState::Failed, 200, "",
       "invalid Content-Length"},
      {"trailers past the head limit", KChunked + "2\r\nok\r\n0\r\n" + bigHeader + "\r\n", true, TState::Failed, 200,
       "ok", "response head over 100 KB"},
      // Failures.
      {"closed without a byte", "", true, TState::Failed, 0, "", "empty reply from server"},
      {"fewer bytes than the length", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", true,
       TState::Failed, 200, "0123456789", "transfer closed with 90 bytes remaining to read"},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le", true, TState::Failed, 200, "",
       "connection closed before the response head ended"},
      {"closed before the last chunk", KChunked + "5\r\nhello\r\n", true, TState::Failed, 200, "hello",
       "transfer closed with outstanding read data remaining"},
      {"closed inside the trailer", KChunked + "0\r\nX-Trailer: a\r\n", true, TState::Failed, 200, "",
       "transfer closed with outstanding read data remaining"},
      {"chunk size not hexadecimal", KChunked + "zz\r\nhello\r\n0\r\n\r\n", true, TState::Failed, 200, "",
       "illegal or missing hexadecimal sequence in chunked-encoding"},
      {"empty chunk size line", KChunked + "\r\nhello\r\n0\r\n\r\n", true, TState::Failed, 200, "",
       "illegal or missing hexadecimal sequence"},
      {"chunk longer than said", KChunked + "3\r\nabcd\r\n0\r\n\r\n", true, TState::Failed, 200, "abc",
       "chunk not followed by a line end"},
      {"chunk size line that never ends", KChunked + std::string(2000, '1'), true, TState::Failed, 200, "",
       "illegal or missing hexadecimal sequence"},
      {"chunk size of 17 hex digits", KChunked + "00000000000000001\r\na\r\n0\r\n\r\n", true, TState::Failed, 200, "",
       "illegal or missing hexadecimal sequence"},
      {"chunk size past any number", KChunked + "ffffffffffffffff\r\nabc", true, TState::Failed, 200, "",
       "response over 4 MB"},
      {"not HTTP at all", "Hello there\r\n\r\nbody", true, TState::Failed, 0, "", "not an HTTP response"},
      {"a page without a head", "<html><body>hello</body></html>", true, TState::Failed, 0, "",
       "not an HTTP response"},
      {"a blank line first", "\r\nHTTP/1.1 200 OK\r\n\r\n", true, TState::Failed, 0, "", "not an HTTP response"},
      {"status code not three digits", "HTTP/1.1 2x0 OK\r\n\r\n", true, TState::Failed, 0, "",
       "malformed status line"},
      {"no version", "HTTP/ 200 OK\r\n\r\n", true, TState::Failed, 0, "", "malformed status line"},
      {"length that is not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\nabc", true, TState::Failed, 200,
       "", "invalid Content-Length"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", true, TState::Failed, 200, "",
       "invalid Content-Length"},
      {"two lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", true,
       TState::Failed, 200, "", "two different Content-Length values"},
      {"a head over 100 KB", "HTTP/1.1 200 OK\r\n" + bigHeader + "\r\nx", true, TState::Failed, 200, "",
       "response head over 100 KB"},
      {"a length over 4 MB", "HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\nabc", true, TState::Failed, 200, "",
       "response over 4 MB"},
      {"a length past any number", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nabc", true,
       TState::Failed, 200, "", "invalid Content-Length"},
      {"a chunk over 4 MB", KChunked + "400001\r\nabc", true, TState::Failed, 200, "", "response over 4 MB"},
  };
  // Pieces of 1 put a boundary between every two bytes, also inside CR LF pairs and chunk sizes;
  // pieces of 7 mix the end of one element with the start of the next.
  for (const TCase& c : cases)
    for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const TOutcome o = Read(c.raw, piece, c.close);
      EXPECT_EQ(o.state, c.state);
      EXPECT_EQ(o.status, c.status);
      // Done and More rows compare the body even when it is empty, which is how the 204 and 304
      // rows show that nothing was taken.
      if (c.state != TState::Failed || !c.body.empty()) {
        EXPECT_EQ(o.body, c.body);
      }
      // An error shorter than the expected text makes substr return all of it, so the check fails
      // instead of throwing. The whole message is printed on failure.
      EXPECT_EQ(o.error.substr(0, std::string(c.error).size()), c.error) << o.error;
      // The flag is derived from the exact text in the table: a row that expects it must spell out
      // "response over 4 MB" in full. The 100 KB head limit must leave it false.
      EXPECT_EQ(o.tooLarge, std::string(c.error) == "response over 4 MB");
    }
}

// Up to the limit a body is taken whole however it is told; one byte more
// is a failure that holds no more than the limit.
TEST(HttpResponseReader, BodiesUpToTheLimitAndNotAByteMore) {
  const std::string atLimit(KHttpBodyLimit, 'a');
  for (const bool over : {false, true}) {
    const std::string body = over ? atLimit + "b" : atLimit;
    std::string chunked = KChunked;
    char size[32];
    // The first chunk holds all but the last byte. The buffer has ample room: a 64-bit size takes
    // at most 16 hex digits, plus CR LF and the ending NUL.
    std::snprintf(size, sizeof size, "%zx\r\n", body.size() - 1);
    // The last byte travels in a chunk of its own. One byte over, the first chunk is exactly the
    // limit and the second is 1, so neither is too long by itself and only their sum can reveal
    // the excess.
    chunked += size + body.substr(0, body.size() - 1) + "\r\n1\r\n" + body.substr(body.size() - 1) + "\r\n0\r\n\r\n";
    const std::string ways[] = {
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        "HTTP/1.0 200 OK\r\n\r\n" + body,
        chunked,
    };
    for (const std::string& raw : ways) {
      // Only the first 40 characters, to keep a body of megabytes out of the test output.
      SCOPED_TRACE(raw.substr(0, 40) + (over ? ", one byte over" : ", at the limit"));
      // The close is needed by the form without a length, which cannot be Done before it.
      const TOutcome o = Read(raw, 65536, true);
      EXPECT_EQ(o.state, over ? TState::Failed : TState::Done);
      EXPECT_EQ(o.tooLarge, over);
      // Checked for failures too: a reader that refuses a body must not have stored more than the
      // limit on the way.
      EXPECT_LE(o.body.size(), KHttpBodyLimit);
      // Past the limit the amount kept may differ between the three forms, so the content is
      // compared only for bodies that fit.
      if (!over) {
        EXPECT_EQ(o.body, body);
      }
    }
  }
}
