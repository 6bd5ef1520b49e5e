#pragma once
// Shortened time limits of the HTTP client for one test; the defaults come
// back whatever the test does.
#include "platform/TestSeams.h"
#include "platform/HttpClient.h"

namespace tavlo::test {

class TStallLimit {
public:
  explicit TStallLimit(long ms) : saved_(HttpStallLimitMs()) { SetHttpStallLimitMsForTests(ms); }
  ~TStallLimit() { SetHttpStallLimitMsForTests(saved_); }
  TStallLimit(const TStallLimit&) = delete;
  TStallLimit& operator=(const TStallLimit&) = delete;

private:
  long saved_;
};

class TDeadline {
public:
  explicit TDeadline(long ms) : saved_(HttpDeadlineMs()) { SetHttpDeadlineMsForTests(ms); }
  ~TDeadline() { SetHttpDeadlineMsForTests(saved_); }
  TDeadline(const TDeadline&) = delete;
  TDeadline& operator=(const TDeadline&) = delete;

private:
  long saved_;
};

}  // namespace tavlo::test
