// Alerts in the cycle: the engine is fed what the fetch and record steps
// found, and what it decides is said, run and notified.
#include <cstdio>

#include "app/tavlou1.h"
#include "platform/Convert.h"

namespace tavlo {

void TTavloF1::StartAlerts() {
  const TAlertRules& rules = stSettings.alerts;
  if (alertEngine || rules.Empty()) return;
  alertEngine = std::make_unique<TAlertEngine>(rules, Now());
  // The command's troubles are the user's to mend, like any other error.
  if (!rules.run.empty())
    alertRunner = std::make_unique<TAlertRunner>(rules.run, [this](const std::string& text) {
      Say(TSayKind::Error, text);
    });
  alertNotifier = std::make_unique<TAlertNotifier>();
}

void TTavloF1::AlertsAfterFetch(bool tried, bool good) {
  if (!alertEngine) return;
  SayAlerts(tried ? alertEngine->Fetch(good, dtNowish, stats.watchedUrl) : alertEngine->Tick(dtNowish, stats.watchedUrl));
}

void TTavloF1::AlertsFromReadings() {
  if (!alertEngine) return;
  std::vector<TAlertEvent> events;
  const auto add = [&events](std::vector<TAlertEvent> more) {
    for (TAlertEvent& e : more) events.push_back(std::move(e));
  };
  // Channel 1 cut from the page: in the unit its data type code gives, as
  // the live page and the metrics tell it.
  for (const TChannelValue& c : rdThisCycle.channels) {
    if (!c.ok || !alertEngine->Watches(c.channel)) continue;
    if (c.dataTypeCode != 0) {
      const TPublishedChannel p{c.channel, static_cast<int32_t>(c.number), c.dataTypeCode};
      if (const auto v = ValueInUnit(p)) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", v->value);
        add(alertEngine->Reading(c.channel, text, v->value, "\xB0""C", c.name, dtNowish));
      } else {
        add(alertEngine->Reading(c.channel, std::to_string(static_cast<int32_t>(c.number)), c.number, "", c.name,
                                 dtNowish));
      }
    } else {
      add(alertEngine->Reading(c.channel, c.value, c.number, SettingsTextAsLatin1(c.unit),
                               SettingsTextAsLatin1(c.name), dtNowish));
    }
  }
  SayAlerts(std::move(events));
}

void TTavloF1::SayAlerts(std::vector<TAlertEvent> events) {
  for (TAlertEvent& e : events) {
    if (e.url.empty()) e.url = UrlWithoutCredentials(stats.watchedUrl);
    // Every raise and every clear is news of its own: never a repeat that
    // the log would fold into a count.
    Say(TSayKind::Alert, e.text, std::string(), "alert " + std::to_string(++liAlertsSaid));
    // A flapping alert's command is held until it settles.
    if (alertRunner && e.run) alertRunner->Run(e);
    if (alertNotifier) alertNotifier->Notify(e);
  }
}

}  // namespace tavlo
