#pragma once
// One fetch of one device as a value: what the fetch came to, every channel's
// reading (or why there is none) and the record lines the fetch made. It is
// built once, where the fetch and the readers have run, and handed as it is to
// everyone who uses a reading: the record-line owner, the chart, the alerts,
// the published endpoints, MQTT, the devices window and the service status.
// Nobody downstream parses a page or a field again.
//
// A device's outcome beside it (TDeviceView) says how the device stands now:
// answering, failing and why, backing off, its last good reading.
//
// Plain values: no window, no I/O, copyable, and safe to hand to another thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "poll/FetchOutcome.h"

namespace tavlo {

// The name the first device (the one of the settings file's [MainElements])
// goes by wherever devices are named: metrics, MQTT topics, the cards.
inline constexpr const char* KMainDeviceName = "main";

// One channel of one fetch.
struct TChannelValue {
  int channel = 0;
  std::string name;  // as the settings file gives it (UTF-8), "Channel 1" for the cut channel
  std::string unit;  // as the settings file gives it (UTF-8); may be empty
  bool ok = false;
  std::string value;   // when ok: the number exactly as the record line logs it
  double number = 0;   // when ok: the same number as a double
  std::string reason;  // when not ok: why there is none, in a few words
  // The channel-1 datum cut from a format-code page carries its data type
  // code (1: hundredths of a degree Celsius); 0 for a named channel.
  uint8_t dataTypeCode = 0;
};

struct TCycleReading {
  std::string device;  // KMainDeviceName for the first device
  TDateTime time;      // the cycle's time: every record line of it carries it
  int64_t msSinceEpoch = 0;
  int64_t cycle = 0;  // the count the record lines carry

  // The fetch: tried (due), and whether it gave a whole page.
  bool tried = false;
  bool good = false;
  std::optional<TFetchFailure> failure;  // when tried and not good, or good and undecoded
  std::string failureText;               // the client's words ("status 404", "connection refused")
  double fetchSeconds = 0;

  // Channel 1 cut by position from a format-code page, with the two
  // fixed-point fields in tenths; false when the page was not cut.
  bool hasFields = false;
  int32_t fieldTenths1 = 0, fieldTenths2 = 0;

  // Every channel read from this fetch, in channel order; failed ones too.
  std::vector<TChannelValue> channels;
  // The record lines this fetch made, in the order they are logged.
  std::vector<std::string> recordLines;

  // Whether anything was recorded: a good fetch that recorded nothing gave
  // no reading.
  bool Recorded() const { return !recordLines.empty(); }
  const TChannelValue* Channel(int channel) const {
    for (const TChannelValue& c : channels)
      if (c.channel == channel) return &c;
    return nullptr;
  }
};

// A channel as the settings configure it, for those who show a device before
// it has given a reading.
struct TChannelInfo {
  int channel = 0;
  std::string name, unit;  // UTF-8
};

enum class TDeviceState {
  Waiting,     // no fetch has ended yet
  Answering,   // the last due fetch gave a page
  Failing,     // the last due fetch failed; reason says why
  BackingOff,  // failed several times in a row: asked less often until it answers
};

// How a device stands now.
struct TDeviceView {
  std::string name;  // KMainDeviceName for the first device
  std::string url;   // the watched address as it may be shown (no password, no secret)
  int everySeconds = 6;   // its interval as set
  int askingSeconds = 6;  // its interval now (longer while backing off)
  TDeviceState state = TDeviceState::Waiting;
  std::string reason;  // why it is failing, when it is
  int failuresInRow = 0;
  std::vector<std::string> alertsRaised;  // the raise texts of its alerts raised now (UTF-8)
  std::vector<TChannelInfo> channels;     // as configured, in channel order
  std::optional<TCycleReading> last;      // its last recorded reading
  std::string logPath;                    // its data log
};

// The words the cards and the live page give a state.
inline const char* DeviceStateWord(TDeviceState s) {
  switch (s) {
    case TDeviceState::Waiting: return "waiting for its first answer";
    case TDeviceState::Answering: return "answering";
    case TDeviceState::Failing: return "failing";
    case TDeviceState::BackingOff: return "backing off";
  }
  return "";
}

}  // namespace tavlo
