/*
 * Reads the alert section into lines, a silence time and a command, collecting a problem text for
 * each entry it refuses. ReadAlertRules first reports unknown keys, then goes through the channels
 * in number order, and takes Silent and Run last. A channel's settings are gathered before any of
 * its lines is added, so one bad value drops that channel and leaves the others working. Nothing
 * is thrown or logged here: the caller learns of bad entries from the problems list.
 */
#include "alert/AlertRules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "decode/Channels.h"
#include "platform/IniFile.h"

namespace tavlo {

const char* AlertKindWord(TAlertKind kind) {
  switch (kind) {
    case TAlertKind::Above: return "above";
    case TAlertKind::Below: return "below";
    case TAlertKind::Silent: return "silent";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

std::vector<int> ChannelsRead(const TChannelsSettings& channels) {
  // Channel 1 is put in first and skipped in the loop, so naming it in the settings does not list
  // it twice.
  std::vector<int> out{1};
  for (const TChannelConfig& c : channels.channels)
    if (c.channel != 1) out.push_back(c.channel);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

constexpr const char* KPerChannel[] = {"Above", "Below", "Hits", "Hysteresis"};

std::string Key(const char* kind, int channel) { return ChannelKey(kind, channel); }

std::string Problem(const std::string& key, const std::string& what) {
  return std::string("[") + KAlertsSection + "] " + key + ": " + what;
}

// The setting as a number, or why it is none.
struct TNumber {
  bool ok = false;
  double value = 0;
  std::string text;
};
TNumber Number(const std::string& text) {
  const TChannelReading r = NormalisedNumber(text);
  if (!r.ok) return {};
  const double v = std::strtod(r.value.c_str(), nullptr);
  // strtod gives infinity for a number too large for a double. No reading could pass such a line,
  // so it is refused as not a number.
  if (!std::isfinite(v)) return {};
  return {true, v, r.value};
}

std::string NotANumber(const std::string& text) { return "not a number: \"" + text + "\""; }

}  // namespace

TAlertRules ReadAlertRules(const TIniFile& ini, const TChannelsSettings& channels) {
  TAlertRules out;
  const auto sections = ini.ReadSections();
  out.present = std::find(sections.begin(), sections.end(), KAlertsSection) != sections.end();
  // Without the section the defaults stand: no lines, no silence alert, no command and no
  // problems.
  if (!out.present) return out;

  const std::vector<std::string> keys = ini.ReadSection(KAlertsSection);
  const auto has = [&keys](const std::string& key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
  const std::vector<int> read = ChannelsRead(channels);

  for (const std::string& key : keys) {
    // These two carry no channel number and are handled at the end.
    if (key == "Silent" || key == "Run") continue;
    bool known = false;
    for (const char* kind : KPerChannel) known = known || KeyChannel(key, kind) >= 0;
    if (!known)
      out.problems.push_back(Problem(key, "not a key of this section (Above n, Below n, Hits n, Hysteresis n with n 0 "
                                          "to " + std::to_string(KChannelLast) + ", Silent, Run)"));
  }

  // Going upwards through the channels, with Above added before Below, gives the order that
  // TAlertRules promises for its lines.
  for (int n = KChannelFirst; n <= KChannelLast; ++n) {
    std::vector<std::string> present;
    for (const char* kind : KPerChannel)
      if (has(Key(kind, n))) present.push_back(Key(kind, n));
    if (present.empty()) continue;
    // Each key of an unread channel gets its own problem, and the values are not looked at
    // further.
    if (std::find(read.begin(), read.end(), n) == read.end()) {
      for (const std::string& key : present)
        out.problems.push_back(Problem(key, "channel " + std::to_string(n) + " is not read ([Channels] has no Read " +
                                                std::to_string(n) + " that works)"));
      continue;
    }
    bool good = true;
    // Empty means the key is absent, while a key with a bad value is stored with ok false. The
    // check for missing lines below relies on this, so that "Above 2=abc" is reported as not a
    // number and not also as missing.
    std::optional<TNumber> above, below;
    int hits = 1;
    double hysteresis = 0;
    for (const char* kind : {"Above", "Below"}) {
      const std::string key = Key(kind, n);
      if (!has(key)) continue;
      const std::string text = ini.ReadString(KAlertsSection, key, "");
      const TNumber v = Number(text);
      if (!v.ok) {
        out.problems.push_back(Problem(key, NotANumber(text)));
        good = false;
      }
      (kind[0] == 'A' ? above : below) = v;
    }
    if (has(Key("Hits", n))) {
      const std::string text = ini.ReadString(KAlertsSection, Key("Hits", n), "");
      const TNumber v = Number(text);
      // The upper bound also keeps the cast to int in range. A value such as 2.5 differs from its
      // floor and is refused.
      if (!v.ok || v.value < 1 || v.value > 1000000 || v.value != std::floor(v.value)) {
        out.problems.push_back(Problem(Key("Hits", n), v.ok ? "not a whole number from 1: \"" + text + "\""
                                                            : NotANumber(text)));
        good = false;
      } else {
        hits = static_cast<int>(v.value);
      }
    }
    if (has(Key("Hysteresis", n))) {
      const std::string text = ini.ReadString(KAlertsSection, Key("Hysteresis", n), "");
      const TNumber v = Number(text);
      // A negative hysteresis would put the clearing point beyond the line itself, so that a
      // reading could raise an alert and the same value clear it.
      if (!v.ok || v.value < 0) {
        out.problems.push_back(Problem(Key("Hysteresis", n), v.ok ? "negative: \"" + text + "\"" : NotANumber(text)));
        good = false;
      } else {
        hysteresis = v.value;
      }
    }
    // Hits and Hysteresis only modify a line, so without one they have no effect and are reported.
    if (!above && !below) {
      for (const char* kind : {"Hits", "Hysteresis"})
        if (has(Key(kind, n)))
          out.problems.push_back(
              Problem(Key(kind, n), "no " + Key("Above", n) + " or " + Key("Below", n) + " to go with it"));
      continue;
    }
    // Both ok flags are tested because a refused number holds 0, which must not be compared.
    // "Above 2=-18" with "Below 2=-10" is refused, since every reading between them would be
    // beyond both lines; equal limits are accepted.
    if (above && below && above->ok && below->ok && below->value > above->value) {
      out.problems.push_back(Problem(Key("Below", n), "the line " + below->text + " is above " + Key("Above", n) +
                                                          " (" + above->text + ")"));
      good = false;
    }
    // Leaves out both lines, even if just one of them or a shared setting was bad.
    if (!good) continue;
    // Hits and hysteresis belong to the channel, so both of its lines get the same ones.
    if (above) out.lines.push_back({TAlertKind::Above, n, above->value, above->text, hits, hysteresis});
    if (below) out.lines.push_back({TAlertKind::Below, n, below->value, below->text, hits, hysteresis});
  }

  if (has("Silent")) {
    const std::string text = ini.ReadString(KAlertsSection, "Silent", "");
    const TNumber v = Number(text);
    // A refused value leaves silentMinutes at 0, which turns the silence alert off.
    if (!v.ok || v.value < 0)
      out.problems.push_back(Problem("Silent", v.ok ? "negative: \"" + text + "\"" : NotANumber(text)));
    else
      out.silentMinutes = v.value;
  }
  if (has("Run")) {
    out.run = ini.ReadString(KAlertsSection, "Run", "");
    // A command of blanks alone is cleared, so that an empty run is the one sign of "no command".
    if (out.run.find_first_not_of(" \t") == std::string::npos) {
      out.problems.push_back(Problem("Run", "no command given"));
      out.run.clear();
    }
  }
  return out;
}

}  // namespace tavlo
