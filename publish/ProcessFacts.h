#pragma once
// What the system tells about this process, for the standard process_*
// metrics every Prometheus exporter gives: read from /proc at the moment of
// a request, so nothing is kept between requests.
#include <cstdint>
#include <optional>

namespace tavlo {

struct TProcessFacts {
  double cpuSeconds = 0;         // user and system time so far
  int64_t residentBytes = 0;     // memory in RAM now
  int64_t openFds = 0;           // descriptors open now
  int64_t maxFds = 0;            // the soft limit on them
  double startTimeSeconds = 0;   // since 1970-01-01 UTC
};

// None when /proc cannot be read (not Linux, or not mounted).
std::optional<TProcessFacts> ReadProcessFacts();

}  // namespace tavlo
