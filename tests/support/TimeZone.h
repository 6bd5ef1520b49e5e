#pragma once
// A time zone for one test: CSV times carry their offset from UTC, so a test
// that compares them names the zone it expects. Children started meanwhile
// inherit it.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace tavlo::test {

class TTimeZone {
public:
  // A POSIX TZ text: "UTC0", "CET-1CEST,M3.5.0,M10.5.0/3".
  explicit TTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TTimeZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  TTimeZone(const TTimeZone&) = delete;
  TTimeZone& operator=(const TTimeZone&) = delete;

private:
  std::optional<std::string> old_;
};

}  // namespace tavlo::test
