#pragma once
// Readings and channel values made by hand, as a device's fetch would make
// them, for the tests of those who show them (the devices window, the live
// page's cards).
#include <string>
#include <vector>

#include "poll/CycleReading.h"
#include "text/RecordLine.h"

namespace tavlo::test {

// A channel that read `value`; `type` is the data type code of a channel
// cut from a format-code page (0 for a named channel).
inline TChannelValue Value(int channel, const std::string& name, const std::string& unit, const std::string& value,
                           uint8_t type = 0) {
  TChannelValue c;
  c.channel = channel;
  c.name = name;
  c.unit = unit;
  c.ok = true;
  c.value = value;
  c.number = std::stod(value);
  c.dataTypeCode = type;
  return c;
}

// A good fetch of `device` at `t` with these channels, and the record lines
// of those that read.
inline TCycleReading Reading(const std::string& device, const TDateTime& t, std::vector<TChannelValue> channels,
                             int64_t cycle = 7) {
  TCycleReading r;
  r.device = device;
  r.time = t;
  r.msSinceEpoch = t.toMSecsSinceEpoch();
  r.cycle = cycle;
  r.tried = r.good = true;
  r.channels = std::move(channels);
  for (const TChannelValue& c : r.channels)
    if (c.ok) r.recordLines.push_back(BuildRecordLine(t, c.channel, c.value, cycle));
  return r;
}

}  // namespace tavlo::test
