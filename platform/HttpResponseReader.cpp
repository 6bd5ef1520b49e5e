#include "platform/HttpResponseReader.h"

#include <algorithm>
#include <cstring>

#include "platform/HttpClient.h"

namespace tavlo {

namespace {

// A chunk-size line is a few hex digits and perhaps an extension; a server
// that sends more is not talking chunked transfer.
constexpr size_t KChunkLineLimit = 1024;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Lower(a[i]) != b[i]) return false;
  return true;
}

std::string Trim(const std::string& s, size_t from, size_t to) {
  while (from < to && (s[from] == ' ' || s[from] == '\t')) ++from;
  while (to > from && (s[to - 1] == ' ' || s[to - 1] == '\t')) --to;
  return s.substr(from, to - from);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "HTTP/1.1 200 OK", "HTTP/1.0 404", "HTTP/2 200": the code, or 0 when the
// line is not a status line.
int StatusOf(const std::string& line) {
  if (line.size() < 5) return 0;
  for (size_t i = 0; i < 5; ++i)
    if (Lower(line[i]) != "http/"[i]) return 0;
  size_t at = 5;
  const size_t version = at;
  while (at < line.size() && ((line[at] >= '0' && line[at] <= '9') || line[at] == '.')) ++at;
  if (at == version || at >= line.size() || line[at] != ' ') return 0;
  while (at < line.size() && line[at] == ' ') ++at;
  if (line.size() - at < 3) return 0;
  int code = 0;
  for (size_t i = at; i < at + 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  if (at + 3 < line.size() && line[at + 3] != ' ' && line[at + 3] != '\t') return 0;
  return code >= 100 ? code : 0;
}

}  // namespace

THttpResponseReader::TState THttpResponseReader::Fail(std::string why, bool tooLarge) {
  state_ = TState::Failed;
  error_ = std::move(why);
  tooLarge_ = tooLarge;
  return state_;
}

bool THttpResponseReader::Take(const char* data, size_t size) {
  if (size > KHttpBodyLimit - body_.size()) {
    Fail("response over 4 MB", true);
    return false;
  }
  body_.append(data, size);
  return true;
}

THttpResponseReader::TState THttpResponseReader::Feed(const char* data, size_t size) {
  if (state_ != TState::More) return state_;
  if (size > 0) anyByte_ = true;
  size_t i = 0;
  while (i < size && state_ == TState::More) {
    const size_t have = size - i;
    switch (part_) {
      case TPart::Length: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(have, length_));
        if (!Take(data + i, n)) return state_;
        i += n;
        length_ -= n;
        if (length_ == 0) {
          part_ = TPart::End;
          state_ = TState::Done;
        }
        break;
      }
      case TPart::UntilClose:
        if (!Take(data + i, have)) return state_;
        i = size;
        break;
      case TPart::ChunkData: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(have, chunkLeft_));
        if (!Take(data + i, n)) return state_;
        i += n;
        chunkLeft_ -= n;
        if (chunkLeft_ == 0) part_ = TPart::ChunkEnd;
        break;
      }
      case TPart::End: return state_;
      default: {
        // A line: of the head, a chunk's size or end, or a trailer.
        const char* nl = static_cast<const char*>(std::memchr(data + i, '\n', have));
        const size_t n = nl ? static_cast<size_t>(nl - (data + i)) : have;
        if (part_ == TPart::Head || part_ == TPart::Trailer) {
          headBytes_ += n + (nl ? 1 : 0);
          if (headBytes_ > KHttpHeadLimit) return Fail("response head over 100 KB");
        } else if (line_.size() + n > KChunkLineLimit) {
          return Fail("illegal or missing hexadecimal sequence in chunked-encoding");
        }
        line_.append(data + i, n);
        i += n;
        // What begins a response must begin as a status line does, or it is
        // not HTTP at all: said at once, not after 100 KB of something else.
        if (part_ == TPart::Head && headStatus_ == 0) {
          const size_t k = std::min<size_t>(line_.size(), 5);
          for (size_t j = 0; j < k; ++j)
            if (Lower(line_[j]) != "http/"[j]) return Fail("not an HTTP response");
        }
        if (!nl) break;
        ++i;
        std::string line;
        line.swap(line_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        switch (part_) {
          case TPart::Head:
            if (!HeadLine(line)) return state_;
            break;
          case TPart::ChunkSize:
            if (!ChunkSizeLine(line)) return state_;
            break;
          case TPart::ChunkEnd:
            if (!line.empty()) return Fail("chunk not followed by a line end");
            part_ = TPart::ChunkSize;
            break;
          case TPart::Trailer:
            if (line.empty()) {
              part_ = TPart::End;
              state_ = TState::Done;
            }
            break;
          default: break;
        }
      }
    }
  }
  return state_;
}

bool THttpResponseReader::HeadLine(const std::string& line) {
  if (headStatus_ == 0) {
    headStatus_ = StatusOf(line);
    if (headStatus_ == 0) {
      Fail("malformed status line");
      return false;
    }
    chunked_ = false;
    haveLength_ = false;
    length_ = 0;
    return true;
  }
  if (line.empty()) return EndOfHead();
  // A folded line goes on the header before it; neither header read here is
  // ever folded by a device, and nothing else of the head is kept.
  if (line[0] == ' ' || line[0] == '\t') return true;
  const size_t colon = line.find(':');
  if (colon == std::string::npos) return true;
  const std::string name = Trim(line, 0, colon);
  const std::string value = Trim(line, colon + 1, line.size());
  if (SameName(name, "content-length")) {
    uint64_t n = 0;
    // 18 digits cannot overflow, and are far past any limit anyway.
    if (value.empty() || value.size() > 18 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      Fail("invalid Content-Length: " + value.substr(0, 40));
      return false;
    }
    for (char c : value) n = n * 10 + static_cast<uint64_t>(c - '0');
    if (haveLength_ && n != length_) {
      Fail("two different Content-Length values");
      return false;
    }
    haveLength_ = true;
    length_ = n;
  } else if (SameName(name, "transfer-encoding")) {
    // Only the last coding tells how the body ends.
    const size_t comma = value.rfind(',');
    const std::string last = comma == std::string::npos ? value : Trim(value, comma + 1, value.size());
    chunked_ = SameName(last, "chunked");
  }
  return true;
}

bool THttpResponseReader::EndOfHead() {
  // An interim answer ("100 Continue") is followed by the real one.
  if (headStatus_ < 200 && headStatus_ != 101) {
    headStatus_ = 0;
    return true;
  }
  status_ = headStatus_;
  if (status_ == 101 || status_ == 204 || status_ == 304) {
    part_ = TPart::End;
    state_ = TState::Done;
  } else if (chunked_) {
    part_ = TPart::ChunkSize;
  } else if (haveLength_) {
    if (length_ > KHttpBodyLimit) {
      Fail("response over 4 MB", true);
      return false;
    }
    part_ = length_ == 0 ? TPart::End : TPart::Length;
    if (length_ == 0) state_ = TState::Done;
  } else {
    part_ = TPart::UntilClose;
  }
  return true;
}

bool THttpResponseReader::ChunkSizeLine(const std::string& line) {
  uint64_t size = 0;
  size_t at = 0;
  while (at < line.size() && HexValue(line[at]) >= 0) {
    // 15 hex digits cannot overflow, and are far past the limit anyway.
    if (at == 15) {
      Fail("response over 4 MB", true);
      return false;
    }
    size = size * 16 + static_cast<uint64_t>(HexValue(line[at]));
    ++at;
  }
  size_t rest = at;
  while (rest < line.size() && (line[rest] == ' ' || line[rest] == '\t')) ++rest;
  if (at == 0 || (rest < line.size() && line[rest] != ';')) {
    Fail("illegal or missing hexadecimal sequence in chunked-encoding");
    return false;
  }
  if (size == 0) {
    part_ = TPart::Trailer;
    return true;
  }
  if (size > KHttpBodyLimit - body_.size()) {
    Fail("response over 4 MB", true);
    return false;
  }
  chunkLeft_ = size;
  part_ = TPart::ChunkData;
  return true;
}

THttpResponseReader::TState THttpResponseReader::Closed() {
  if (state_ != TState::More) return state_;
  switch (part_) {
    case TPart::Head:
      return Fail(anyByte_ ? "connection closed before the response head ended" : "empty reply from server");
    case TPart::Length:
      return Fail("transfer closed with " + std::to_string(length_) + " bytes remaining to read");
    case TPart::UntilClose:
      part_ = TPart::End;
      state_ = TState::Done;
      return state_;
    default:
      return Fail("transfer closed with outstanding read data remaining");
  }
}

}  // namespace tavlo
