#pragma once
// Decides when an alert is raised and when it clears, from the readings and
// the fetch outcomes it is fed, and words the message for each.
//
// A line's alert is raised by `hits` readings in a row beyond the line
// (above it for Above, below it for Below; a reading on the line is not
// beyond it), and cleared by the first reading back past the line by more
// than the hysteresis (below limit - hysteresis for Above, above limit +
// hysteresis for Below); a reading in between changes nothing, so a value
// wobbling around the line raises once and does not flap. "Device silent"
// is raised once no good fetch has come for the Silent minutes (counted from
// the last good one, or from the start), and cleared by the next good fetch.
// Each raise and each clear is returned once, as an event with its message.
//
// An alert that is raised more than KAlertFlapRaises times within an hour
// flaps: the raise that makes it so is returned as one Flapping event
// ("Temperature flaps around -18: 6 alerts in 40 min; held until it settles
// for 15 min") instead, and its raises and clears after it are kept to
// itself (the alert's state still follows the readings) until none has come
// for KAlertSettleSeconds. Then one Settled event says the state it settled
// in. Only events with `run` set are for the Run= command: a Settled one has
// it when its state is not the one the command was last told of.
//
// Nothing is kept across runs: after a start an alert is raised again by the
// first readings beyond its line. A channel whose reading failed this cycle
// is simply not fed; its count of hits stays where it was.
//
// No window, no clock of its own (every call brings its time), no I/O.
#include <cstdint>
#include <string>
#include <vector>

#include "alert/AlertRules.h"
#include "platform/Clock.h"

namespace tavlo {

inline constexpr int KAlertFlapRaises = 5;
inline constexpr int64_t KAlertFlapWindowSeconds = 3600;
inline constexpr int64_t KAlertSettleSeconds = 15 * 60;

enum class TAlertNews { Change, Flapping, Settled };

struct TAlertEvent {
  TAlertNews news = TAlertNews::Change;
  bool run = true;     // whether the Run= command is started for it
  bool raised = true;  // false: cleared; for Settled, the state it settled in
  TAlertKind kind = TAlertKind::Above;
  int channel = -1;      // -1 for the device
  std::string name;      // the channel's name (8-bit text)
  std::string value;     // the reading that raised or cleared it, as read
  std::string unit;      // may be empty
  std::string limit;     // the line as the settings wrote it; minutes for Silent
  int readings = 0;      // readings beyond the line that raised it
  TDateTime since;       // the first reading beyond the line; the last good fetch for Silent
  TDateTime at;          // the time of the reading or fetch that decided it
  std::string url;       // the watched page, for Silent
  std::string device;    // the device's name; empty for the first device alone
  std::string text;      // the message, 8-bit text
};

// One alert's present state, for the published metrics and the live page.
struct TAlertState {
  TAlertKind kind = TAlertKind::Above;
  int channel = -1;
  bool active = false;
  std::string text;  // the raise message while active
};

class TAlertEngine {
public:
  // `start` is when the run began: the silence is counted from it until the
  // first good fetch.
  TAlertEngine(TAlertRules rules, const TDateTime& start);

  // A reading of a channel: its value as read ("4.2") and the number it is.
  std::vector<TAlertEvent> Reading(int channel, const std::string& value, double number, const std::string& unit,
                                   const std::string& name, const TDateTime& at);
  // The value-as-text form: a text that is not a number is no reading.
  std::vector<TAlertEvent> Reading(int channel, const std::string& value, const std::string& unit,
                                   const std::string& name, const TDateTime& at);
  // A fetch that was tried, and whether it brought a page.
  std::vector<TAlertEvent> Fetch(bool good, const TDateTime& at, const std::string& url);
  // Time passing without a fetch (a cycle that fetches nothing).
  std::vector<TAlertEvent> Tick(const TDateTime& at, const std::string& url);

  std::vector<TAlertState> States() const;
  int64_t RaisedTotal() const { return raised_; }
  const TAlertRules& Rules() const { return rules_; }
  // Whether a channel has any line: a cycle need not feed the others.
  bool Watches(int channel) const;

private:
  // How often an alert changed lately, and whether its changes are held.
  struct TFlap {
    std::vector<TDateTime> raises;  // within the last hour
    bool held = false;
    bool toldRaised = false;  // what the Run= command was last told
    TDateTime lastChange;
  };
  struct TLineState {
    TAlertLine line;
    int inRow = 0;
    TDateTime firstBeyond;
    bool active = false;
    TAlertEvent raise;  // the event that raised it, while active
    TAlertEvent latest;  // the latest reading, as an event, for Settled
    TFlap flap;
  };
  std::vector<TAlertEvent> CheckSilence(const TDateTime& at, const std::string& url);
  // A raise or clear as it is returned: itself, a Flapping event, or nothing.
  void Pass(TFlap& flap, TAlertEvent e, std::vector<TAlertEvent>& out);
  void CheckSettled(const TDateTime& at, std::vector<TAlertEvent>& out);

  TAlertRules rules_;
  std::vector<TLineState> lines_;
  TDateTime lastGood_;
  bool silent_ = false;
  TAlertEvent silentRaise_;
  TFlap silentFlap_;
  int64_t raised_ = 0;
};

// The messages, as the log says them:
//   "Alert: Temperature 4.2 °C above 4.0 (3 readings) since 14:02"
//   "Cleared: Temperature 3.7 °C, back below 4.0 after 26 min"
//   "Alert: device silent for 5 min since 14:02 (http://...)"
//   "Cleared: device answers again after 7 min"
//   "Temperature flaps around -18: 6 alerts in 40 min; held until it settles for 15 min"
//   "Settled: Temperature stays above -18 (-17.2 °C) since 14:40: the alert stands"
//   "Settled: Temperature stays below -18 (-19.5 °C) since 14:40: cleared"
std::string AlertText(const TAlertEvent& e);

// A page address without the user name and password it may carry.
std::string UrlWithoutCredentials(const std::string& url);

}  // namespace tavlo
