#include "platform/HttpResponseReader.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace tavlo {

namespace {

// A chunk-size line is a few hex digits and perhaps an extension; a server
// that sends more is not talking chunked transfer.
constexpr size_t KChunkLineLimit = 1024;
// As many hex digits as a 64-bit size has; leading zeros count. More is
// refused whatever their value, as libcurl refuses them.
constexpr size_t KChunkSizeDigits = 16;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (Lower(a[i]) != b[i]) return false;
  return true;
}

// A view into s: a head line's parts are looked at, never kept.
std::string_view Trim(std::string_view s, size_t from, size_t to) {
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

// A header's value quoted in a reason: short, whatever the device sent.
// The device's own text in a reason stands in quotes, so that a value that
// changes each time is still the same kind of trouble.
std::string Quoted(std::string_view value) {
  return "\"" + (value.size() > 40 ? std::string(value.substr(0, 40)) + "..." : std::string(value)) + "\"";
}

}  // namespace

THttpResponseReader::TState THttpResponseReader::Fail(std::string why, TFault fault) {
  state_ = TState::Failed;
  error_ = std::move(why);
  fault_ = fault;
  return state_;
}

bool THttpResponseReader::Take(const char* data, size_t size) {
  if (size > KHttpBodyLimit - body_.size()) {
    Fail("response over 4 MB", TFault::TooLarge);
    return false;
  }
  body_.append(data, size);
  return true;
}

THttpResponseReader::TState THttpResponseReader::Feed(const char* data, size_t size) {
  if (state_ != TState::More) {
    if (size > 0) surplus_ = true;
    return state_;
  }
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
        const bool head = part_ == TPart::Head || part_ == TPart::Trailer;
        if (head) {
          headBytes_ += n + (nl ? 1 : 0);
          if (headBytes_ > KHttpHeadLimit) return Fail("response head over 100 KB", TFault::Refused);
          if (std::memchr(data + i, '\0', n)) return Fail("NUL byte in the response head", TFault::Refused);
        } else if (line_.size() + n > KChunkLineLimit) {
          return Fail("illegal or missing hexadecimal sequence in chunked-encoding", TFault::CutShort);
        }
        line_.append(data + i, n);
        i += n;
        // What begins a response must begin as a status line does, or it is
        // not HTTP at all: said at once, not after 100 KB of something else.
        if (part_ == TPart::Head && headStatus_ == 0) {
          const size_t k = std::min<size_t>(line_.size(), 5);
          if (line_.compare(0, k, "HTTP/", k) != 0) return Fail("not an HTTP response", TFault::Refused);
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
            if (!line.empty()) return Fail("chunk not followed by a line end", TFault::CutShort);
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
  if (state_ == TState::Done && i < size) surplus_ = true;
  return state_;
}

bool THttpResponseReader::HeadLine(const std::string& line) {
  ++headLine_;
  if (headStatus_ == 0) {
    // "HTTP/1.1 200 OK", "HTTP/1.0 404": exactly these two versions,
    // blanks, three digits, and a reason after a blank or nothing.
    if (line.compare(0, 5, "HTTP/") != 0) {
      Fail("not an HTTP response", TFault::Refused);
      return false;
    }
    const bool version = line.size() >= 8 && line.compare(5, 2, "1.") == 0 && (line[7] == '0' || line[7] == '1') &&
                         (line.size() == 8 || line[8] < '0' || line[8] > '9');
    if (!version && line.size() > 5 && line[5] >= '0' && line[5] <= '9') {
      Fail("unsupported HTTP version", TFault::Refused);
      return false;
    }
    if (!version || line.size() < 9 || line[8] != ' ') {
      Fail("malformed status line", TFault::Refused);
      return false;
    }
    size_t at = 8;
    while (at < line.size() && line[at] == ' ') ++at;
    int code = 0;
    bool ok = line.size() >= at + 3;
    for (size_t j = at; ok && j < at + 3; ++j) {
      ok = line[j] >= '0' && line[j] <= '9';
      code = code * 10 + (line[j] - '0');
    }
    ok = ok && code >= 100 && (line.size() == at + 3 || line[at + 3] == ' ' || line[at + 3] == '\t');
    if (!ok) {
      Fail("malformed status line", TFault::Refused);
      return false;
    }
    // "100 Continue" is followed by the real answer; any other interim
    // status, 101 "Switching Protocols" above all, leaves no page to read.
    if (code < 200 && code != 100) {
      Fail("unexpected interim response " + std::to_string(code), TFault::Refused);
      return false;
    }
    headStatus_ = code;
    http11_ = line[7] == '1';
    keepAliveSaid_ = false;
    headLine_ = 1;
    chunked_ = false;
    haveLength_ = false;
    length_ = 0;
    return true;
  }
  if (line.empty()) return EndOfHead();
  // A folded line goes on the header before it; neither header read here is
  // ever folded by a device, and nothing else of the head is kept. The first
  // header line has nothing to go on.
  if ((line[0] == ' ' || line[0] == '\t') && headLine_ > 2) return true;
  const size_t colon = line.find(':');
  if (colon == std::string::npos) {
    Fail("header line without a colon", TFault::Refused);
    return false;
  }
  const std::string_view name = Trim(line, 0, colon);
  const std::string_view value = Trim(line, colon + 1, line.size());
  if (SameName(name, "content-length")) {
    uint64_t n = 0;
    // 18 digits cannot overflow, and are far past any limit anyway.
    if (value.empty() || value.size() > 18 ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      Fail("invalid Content-Length", TFault::Refused);
      return false;
    }
    for (char c : value) n = n * 10 + static_cast<uint64_t>(c - '0');
    if (haveLength_ && n != length_) {
      Fail("two different Content-Length values", TFault::Refused);
      return false;
    }
    haveLength_ = true;
    length_ = n;
  } else if (SameName(name, "transfer-encoding")) {
    // The request asks for no coding; chunked, said once, is the only one a
    // device may use unasked.
    if (chunked_ || !SameName(value, "chunked")) {
      Fail("unknown transfer coding: " + Quoted(value), TFault::Refused);
      return false;
    }
    chunked_ = true;
  } else if (SameName(name, "connection")) {
    // A list of tokens, in any case: "close", "Keep-Alive", "keep-alive, TE".
    for (size_t from = 0; from <= value.size();) {
      const size_t comma = std::min(value.find(',', from), value.size());
      const std::string_view token = Trim(value, from, comma);
      if (SameName(token, "close")) closeSaid_ = true;
      if (SameName(token, "keep-alive")) keepAliveSaid_ = true;
      from = comma + 1;
    }
  } else if (SameName(name, "keep-alive")) {
    // "timeout=5, max=100": only the timeout is of use here.
    for (size_t from = 0; from <= value.size();) {
      const size_t comma = std::min(value.find(',', from), value.size());
      const std::string_view param = Trim(value, from, comma);
      const size_t eq = param.find('=');
      if (eq != std::string::npos && SameName(Trim(param, 0, eq), "timeout")) {
        const std::string_view n = Trim(param, eq + 1, param.size());
        if (!n.empty() && n.size() <= 9 && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
          keepAliveSeconds_ = std::stol(std::string(n));
      }
      from = comma + 1;
    }
  }
  return true;
}

bool THttpResponseReader::EndOfHead() {
  if (headStatus_ == 100) {
    headStatus_ = 0;
    return true;
  }
  status_ = headStatus_;
  if (noBody_ || status_ == 204 || status_ == 304) {
    part_ = TPart::End;
    state_ = TState::Done;
  } else if (chunked_) {
    part_ = TPart::ChunkSize;
  } else if (haveLength_) {
    if (length_ > KHttpBodyLimit) {
      Fail("response over 4 MB", TFault::TooLarge);
      return false;
    }
    part_ = length_ == 0 ? TPart::End : TPart::Length;
    if (length_ == 0) state_ = TState::Done;
  } else {
    part_ = TPart::UntilClose;
    untilClose_ = true;
  }
  return true;
}

bool THttpResponseReader::ChunkSizeLine(const std::string& line) {
  uint64_t size = 0;
  size_t at = 0;
  while (at < line.size() && HexValue(line[at]) >= 0) {
    if (at == KChunkSizeDigits) {
      Fail("illegal or missing hexadecimal sequence in chunked-encoding", TFault::CutShort);
      return false;
    }
    size = size * 16 + static_cast<uint64_t>(HexValue(line[at]));
    ++at;
  }
  size_t rest = at;
  while (rest < line.size() && (line[rest] == ' ' || line[rest] == '\t')) ++rest;
  if (at == 0 || (rest < line.size() && line[rest] != ';')) {
    Fail("illegal or missing hexadecimal sequence in chunked-encoding", TFault::CutShort);
    return false;
  }
  if (size == 0) {
    part_ = TPart::Trailer;
    return true;
  }
  if (size > KHttpBodyLimit - body_.size()) {
    Fail("response over 4 MB", TFault::TooLarge);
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
      return Fail(anyByte_ ? "connection closed before the response head ended" : "empty reply from server",
                  TFault::CutShort);
    case TPart::Length:
      return Fail("transfer closed with " + std::to_string(length_) + " bytes remaining to read", TFault::CutShort);
    case TPart::UntilClose:
      part_ = TPart::End;
      state_ = TState::Done;
      return state_;
    default:
      return Fail("transfer closed with outstanding read data remaining", TFault::CutShort);
  }
}

}  // namespace tavlo
