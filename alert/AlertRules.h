#pragma once
// The alerts the user asked for: the read-only [Alerts] section of the
// settings file as a value.
//
//   [Alerts]
//   Above 2=-18
//   Hits 2=3
//   Hysteresis 2=0.5
//   Silent=5
//   Run=/usr/local/bin/freezer-alert --to ops@example.org
//
// Per channel n (0 to 31): `Above n` and `Below n` are the lines, in the unit
// the channel is read in; `Hits n` (a whole number from 1, default 1) is how
// many readings in a row beyond a line raise its alert; `Hysteresis n` (not
// negative, default 0) how far back across the line a reading must come to
// clear it. `Silent` is the minutes without a good fetch that raise "device
// silent" (0 or no key: never). `Run` is a command line started at every
// raise and clear (see AlertRunner.h).
//
// Numbers follow the channels' own rule (NormalisedNumber: a comma may be
// the decimal point). A channel may only carry alerts when it is read:
// channel 1 always is (by the format code, or by its reader when [Channels]
// names it), channels 0 and 2 to 31 only when [Channels] holds a valid
// `Read n` for them.
//
// A bad entry (not a number, Below above Above, Hits or Hysteresis without a
// line, an unknown key, a channel that is not read) becomes a problem naming
// its key, and the channel's alerts (or Silent, or Run) are left out; the
// reader says nothing itself. Plain values: no window, no disk, no state.
#include <optional>
#include <string>
#include <vector>

namespace tavlo {

class TIniFile;
struct TChannelsSettings;

inline constexpr const char* KAlertsSection = "Alerts";

enum class TAlertKind { Above, Below, Silent };

// "above", "below", "silent": the metric's label and the runner's word.
const char* AlertKindWord(TAlertKind kind);

// One line on one channel.
struct TAlertLine {
  TAlertKind kind = TAlertKind::Above;
  int channel = 0;
  double limit = 0;
  std::string limitText;  // the number as the setting wrote it, normalised
  int hits = 1;
  double hysteresis = 0;
};

struct TAlertRules {
  bool present = false;  // the file has an [Alerts] section
  // In channel order, Above before Below.
  std::vector<TAlertLine> lines;
  // Minutes without a good fetch that raise "device silent"; 0: never.
  double silentMinutes = 0;
  std::string run;  // the command line, empty for none
  // One line per bad entry, naming its key ("[Alerts] Above 3: ...").
  std::vector<std::string> problems;

  bool Empty() const { return lines.empty() && silentMinutes <= 0; }
};

// The channels a run reads: 1, and each channel [Channels] could configure.
std::vector<int> ChannelsRead(const TChannelsSettings& channels);

TAlertRules ReadAlertRules(const TIniFile& ini, const TChannelsSettings& channels);

}  // namespace tavlo
