#pragma once
// What the channel fuzz targets demand of every reading: a number in the
// plain form with no reason, or a reason with no value.
#include <cstdlib>
#include <string>

#include "decode/Channels.h"

namespace tavlo::fuzz {

// "-12.5", "0", "7": what a successful reading may look like.
inline bool PlainNumber(const std::string& v) {
  size_t i = v.size() > 0 && v[0] == '-' ? 1 : 0;
  size_t digits = 0, points = 0;
  for (; i < v.size(); ++i) {
    if (v[i] >= '0' && v[i] <= '9') ++digits;
    else if (v[i] == '.' && digits > 0 && points == 0) ++points;
    else return false;
  }
  return digits > 0 && v.back() != '.';
}

inline void CheckReading(const TChannelReading& r) {
  if (r.ok ? !PlainNumber(r.value) || !r.reason.empty() : !r.value.empty() || r.reason.empty()) std::abort();
}

}  // namespace tavlo::fuzz
