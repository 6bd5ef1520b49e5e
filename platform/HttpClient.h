#pragma once
// A blocking HTTP/1.0 client over libcurl: one GET, its status and its body.
#include <string>

namespace tavlo {

// Status that stands for "no response obtained" (no connection, stall, https,
// unreadable answer).
constexpr int KHttpNoResponse = 500;

// Give up when no byte has arrived for this long. Tests shorten it.
long HttpStallLimitMs();
void SetHttpStallLimitMsForTests(long ms);

// The identification sent as "User-Agent: ".
std::string HttpUserAgent();

class THttpClient {
public:
  THttpClient();
  ~THttpClient();
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  // One GET of the URL. A URL without a scheme is plain http; https and any
  // other scheme fail like an unreachable server. Redirections are not
  // followed. Returns when the response is complete or the attempt failed.
  void HTTPMethod(const std::string& method, const std::string& url);

  // The response's status code, KHttpNoResponse when there was none.
  int ResultCode() const { return status_; }
  // True only when the whole response arrived: a response cut short (reset,
  // fewer bytes than announced, broken chunking, stall) is not complete even
  // when its status was read.
  bool Complete() const { return complete_; }
  // The body as bytes, chunked transfer decoded.
  const std::string& Document() const { return body_; }
  // Writes the body to the file through a new file renamed over the old one,
  // without waiting for the disk. Throws EInOutError when it cannot.
  void SaveToFile(const std::string& fileName) const;

private:
  void* curl_ = nullptr;     // CURL*, kept for the client's life
  void* headers_ = nullptr;  // curl_slist* of the request's own header lines
  int status_ = KHttpNoResponse;
  bool complete_ = false;
  std::string body_;
};

}  // namespace tavlo
