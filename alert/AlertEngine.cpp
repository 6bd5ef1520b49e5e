/*
 * Turns channel readings and fetch outcomes into worded alert events. A reading moves the state of
 * the lines on its channel, and a fetch or tick moves the single silence state. Either kind of
 * change goes through Pass, which returns it, replaces it with a Flapping event, or swallows it
 * while the alert is held. CheckSettled releases a held alert, and it runs from Fetch and Tick but
 * not from Reading, so a caller that feeds readings alone would leave a flapping alert held. The
 * times passed in are the engine's sole clock.
 */
#include "alert/AlertEngine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "decode/Channels.h"

namespace tavlo {

namespace {

// Gives the time alone when both moments fall on one date, and the date too otherwise, so an alert
// that began yesterday is not read as today's.
std::string When(const TDateTime& since, const TDateTime& at) {
  const char* format = since.date() == at.date() ? "HH:mm" : "yyyy-MM-dd HH:mm";
  return since.toString(format).toStdString();
}

std::string Duration(const TDateTime& from, const TDateTime& to) {
  // A clock set back between the two times would give a negative span, which is shown as 0 s.
  // Units are cut, not rounded: 119 s is "1 min", and 7260 s is 121 min, so "2 h 1 min".
  const int64_t s = std::max<int64_t>(0, from.secsTo(to));
  if (s < 60) return std::to_string(s) + " s";
  const int64_t m = s / 60;
  if (m < 60) return std::to_string(m) + " min";
  return std::to_string(m / 60) + " h " + std::to_string(m % 60) + " min";
}

std::string WithUnit(const TAlertEvent& e) { return e.value + (e.unit.empty() ? "" : " " + e.unit); }

}  // namespace

std::string AlertText(const TAlertEvent& e) {
  const char* side = e.kind == TAlertKind::Above ? "above" : "below";
  const char* back = e.kind == TAlertKind::Above ? "below" : "above";
  // In a Flapping event, readings holds the number of raises in the window and since the oldest of
  // them, as Pass fills them in. They are not the hit count and first hit of a plain raise.
  if (e.news == TAlertNews::Flapping) {
    const std::string settle = std::to_string(KAlertSettleSeconds / 60) + " min";
    const std::string count = std::to_string(e.readings) + " alerts in " + Duration(e.since, e.at);
    if (e.kind == TAlertKind::Silent)
      return "The device flaps between silent and answering: " + count + "; held until it settles for " + settle;
    return e.name + " flaps around " + e.limit + ": " + count + "; held until it settles for " + settle;
  }
  if (e.news == TAlertNews::Settled) {
    const std::string since = " since " + When(e.since, e.at);
    if (e.kind == TAlertKind::Silent)
      return e.raised ? "Settled: device silent" + since + ": the alert stands (" + e.url + ")"
                      : "Settled: device answers" + since + ": cleared";
    return e.raised ? "Settled: " + e.name + " " + WithUnit(e) + " " + side + " " + e.limit + since + ": the alert stands"
                    : "Settled: " + e.name + " " + WithUnit(e) + ", back " + back + " " + e.limit + since + ": cleared";
  }
  if (e.kind == TAlertKind::Silent)
    return e.raised ? "Alert: device silent for " + Duration(e.since, e.at) + " since " + When(e.since, e.at) + " (" +
                          e.url + ")"
                    : "Cleared: device answers again after " + Duration(e.since, e.at);
  if (e.raised)
    return "Alert: " + e.name + " " + WithUnit(e) + " " + side + " " + e.limit + " (" + std::to_string(e.readings) +
           (e.readings == 1 ? " reading" : " readings") + ") since " + When(e.since, e.at);
  return "Cleared: " + e.name + " " + WithUnit(e) + ", back " + back + " " + e.limit + " after " + Duration(e.since, e.at);
}

std::string UrlWithoutCredentials(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", from);
  const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < from) return url;
  return url.substr(0, from) + url.substr(at + 1);
}

TAlertEngine::TAlertEngine(TAlertRules rules, const TDateTime& start) : rules_(std::move(rules)), lastGood_(start) {
  // The initialiser is positional, so it must follow the field order of TLineState.
  for (const TAlertLine& line : rules_.lines) lines_.push_back({line, 0, {}, false, {}, {}, {}});
}

bool TAlertEngine::Watches(int channel) const {
  for (const TLineState& s : lines_)
    if (s.line.channel == channel) return true;
  return false;
}

std::vector<TAlertEvent> TAlertEngine::Reading(int channel, const std::string& value, const std::string& unit,
                                               const std::string& name, const TDateTime& at) {
  const TChannelReading r = NormalisedNumber(value);
  // A text that is no number leaves the state as it was: it neither counts as a hit nor breaks a
  // row of hits.
  if (!r.ok) return {};
  return Reading(channel, r.value, std::strtod(r.value.c_str(), nullptr), unit, name, at);
}

std::vector<TAlertEvent> TAlertEngine::Reading(int channel, const std::string& value, double number,
                                               const std::string& unit, const std::string& name,
                                               const TDateTime& at) {
  std::vector<TAlertEvent> out;
  // A channel may have an Above and a Below line, so the search goes on after a match. One reading
  // that jumps across both can clear the first and raise the second, giving two events in rule
  // order.
  for (TLineState& s : lines_) {
    if (s.line.channel != channel) continue;
    const bool above = s.line.kind == TAlertKind::Above;
    const auto event = [&](bool raised) {
      TAlertEvent e;
      e.raised = raised;
      e.kind = s.line.kind;
      e.channel = channel;
      e.name = name;
      e.value = value;
      e.unit = unit;
      e.limit = s.line.limitText;
      e.readings = s.inRow;
      // A raise dates from the first reading of its row. A clear takes the start kept in the raise
      // event, so its message gives the length of the whole alert.
      e.since = raised ? s.firstBeyond : s.raise.since;
      e.at = at;
      e.text = AlertText(e);
      return e;
    };
    // Recorded before any of the exits below, so that a Settled message for a cleared line can
    // quote the newest value even when the reading changed nothing.
    s.latest = event(s.active);
    if (!s.active) {
      const bool beyond = above ? number > s.line.limit : number < s.line.limit;
      if (!beyond) {
        // A single reading that is not beyond the line ends the row, and the next hit starts from
        // one again.
        s.inRow = 0;
        continue;
      }
      // With hits at 3 and readings beyond the line at 14:02, 14:03 and 14:04, the first sets
      // firstBeyond, the second only counts, and the third raises with since 14:02 and readings 3.
      if (s.inRow++ == 0) s.firstBeyond = at;
      if (s.inRow < s.line.hits) continue;
      s.active = true;
      s.raise = event(true);
      ++raised_;
      Pass(s.flap, s.raise, out);
    } else {
      // With Above -18 and hysteresis 0.5 the bound is -18.5: readings of -18.2 and -18.5 leave
      // the alert active, and -18.6 clears it.
      const bool back = above ? number < s.line.limit - s.line.hysteresis : number > s.line.limit + s.line.hysteresis;
      if (!back) continue;
      // The clear event must be built before the resets below, because it reads its start from
      // s.raise and its count from s.inRow.
      s.inRow = s.raise.readings;
      Pass(s.flap, event(false), out);
      s.active = false;
      s.inRow = 0;
      s.raise = {};
    }
  }
  return out;
}

std::vector<TAlertEvent> TAlertEngine::Fetch(bool good, const TDateTime& at, const std::string& url) {
  if (!good) return CheckSilence(at, url);
  std::vector<TAlertEvent> out;
  if (silent_) {
    // The stored raise is reused because its since is the last good fetch before the silence, so
    // the message counts the full gap.
    TAlertEvent e = silentRaise_;
    e.raised = false;
    e.at = at;
    e.text = AlertText(e);
    silent_ = false;
    silentRaise_ = {};
    Pass(silentFlap_, e, out);
  }
  lastGood_ = at;
  // A clear passed just above has set lastChange to this same time, so a held silence alert cannot
  // settle on the fetch that ended it.
  CheckSettled(at, out);
  return out;
}

std::vector<TAlertEvent> TAlertEngine::Tick(const TDateTime& at, const std::string& url) {
  return CheckSilence(at, url);
}

void TAlertEngine::Pass(TFlap& flap, TAlertEvent e, std::vector<TAlertEvent>& out) {
  // Moved for held changes too, so each raise or clear starts the settling time anew.
  flap.lastChange = e.at;
  if (e.raised) {
    const TDateTime hourAgo = e.at.addSecs(-KAlertFlapWindowSeconds);
    // A raise exactly 3600 s old is dropped. The list is not emptied when an alert settles, so a
    // new raise that still finds five others inside the hour is held again at once.
    std::erase_if(flap.raises, [&hourAgo](const TDateTime& t) { return t <= hourAgo; });
    flap.raises.push_back(e.at);
  }
  if (flap.held) return;
  // With the limit at 5, the sixth raise in the window is the one replaced. toldRaised stays as it
  // was, since this event does not start the command, and CheckSettled later compares the settled
  // state with it.
  if (e.raised && static_cast<int>(flap.raises.size()) > KAlertFlapRaises) {
    flap.held = true;
    TAlertEvent f = std::move(e);
    f.news = TAlertNews::Flapping;
    f.run = false;
    f.readings = static_cast<int>(flap.raises.size());
    f.since = flap.raises.front();
    f.text = AlertText(f);
    out.push_back(std::move(f));
    return;
  }
  flap.toldRaised = e.raised;
  out.push_back(std::move(e));
}

void TAlertEngine::CheckSettled(const TDateTime& at, std::vector<TAlertEvent>& out) {
  // Reaching the limit exactly is enough: after a last change at 14:40, a check at 14:55 finds 900
  // s and settles.
  const auto settled = [&at](const TFlap& flap) {
    return flap.held && flap.lastChange.secsTo(at) >= KAlertSettleSeconds;
  };
  const auto say = [&](TFlap& flap, TAlertEvent e, bool active) {
    flap.held = false;
    e.news = TAlertNews::Settled;
    e.raised = active;
    // Compared before toldRaised is overwritten. If the command last heard "cleared" and the alert
    // settles raised, it is run; if it settles cleared, there is nothing new to tell it.
    e.run = active != flap.toldRaised;
    flap.toldRaised = active;
    e.since = flap.lastChange;
    e.at = at;
    e.text = AlertText(e);
    out.push_back(std::move(e));
  };
  // A cleared line has had its raise event reset, so the latest reading stands in for it. An
  // active one quotes the reading that raised it.
  for (TLineState& s : lines_)
    if (settled(s.flap)) say(s.flap, s.active ? s.raise : s.latest, s.active);
  if (settled(silentFlap_)) {
    TAlertEvent e;
    if (silent_) {
      e = silentRaise_;
    } else {
      e.kind = TAlertKind::Silent;
      e.name = "device";
      e.url = silentRaise_.url;
    }
    say(silentFlap_, e, silent_);
  }
}

std::vector<TAlertEvent> TAlertEngine::CheckSilence(const TDateTime& at, const std::string& url) {
  const auto settledOnly = [&] {
    std::vector<TAlertEvent> out;
    CheckSettled(at, out);
    return out;
  };
  // With the silence already raised, or the rule off, no new raise is due, but held alerts must
  // still get their chance to settle.
  if (rules_.silentMinutes <= 0 || silent_) return settledOnly();
  // Compared in milliseconds because the setting may be a fraction: 0.5 minutes is 30000 ms.
  if (static_cast<double>(lastGood_.msecsTo(at)) < rules_.silentMinutes * 60000.0) return settledOnly();
  TAlertEvent e;
  e.kind = TAlertKind::Silent;
  e.name = "device";
  char minutes[32];
  std::snprintf(minutes, sizeof minutes, "%g", rules_.silentMinutes);
  e.limit = minutes;
  e.since = lastGood_;
  e.at = at;
  e.url = UrlWithoutCredentials(url);
  e.text = AlertText(e);
  // The state is set whether or not Pass returns the event, so a held silence alert is not raised
  // again at every tick.
  silent_ = true;
  silentRaise_ = e;
  ++raised_;
  std::vector<TAlertEvent> out;
  Pass(silentFlap_, e, out);
  CheckSettled(at, out);
  return out;
}

std::vector<TAlertState> TAlertEngine::States() const {
  std::vector<TAlertState> out;
  // The raise text is empty while a line is inactive, because clearing resets the event. Holding a
  // flapping alert does not change what is shown here.
  for (const TLineState& s : lines_) out.push_back({s.line.kind, s.line.channel, s.active, s.raise.text});
  if (rules_.silentMinutes > 0) out.push_back({TAlertKind::Silent, -1, silent_, silentRaise_.text});
  return out;
}

}  // namespace tavlo
