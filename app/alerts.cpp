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
  int32_t datum = 0;
  if (boChannel1Recorded && alertEngine->Watches(1) && TryStrToInt(sDatumFrmServer[1], datum)) {
    const TPublishedChannel c{1, datum, bPDataTypeCode[1]};
    if (const auto v = ValueInUnit(c)) {
      char text[32];
      std::snprintf(text, sizeof text, "%.2f", v->value);
      add(alertEngine->Reading(1, text, v->value, "\xB0""C", "Channel 1", dtNowish));
    } else {
      add(alertEngine->Reading(1, std::to_string(datum), datum, "", "Channel 1", dtNowish));
    }
  }
  const std::vector<TChannelConfig>& named = stSettings.channels.channels;
  for (size_t i = 0; i < named.size() && i < vChannelReadings.size(); ++i)
    if (vChannelReadings[i].ok && alertEngine->Watches(named[i].channel))
      add(alertEngine->Reading(named[i].channel, vChannelReadings[i].value, SettingsTextAsLatin1(named[i].unit),
                               SettingsTextAsLatin1(named[i].name), dtNowish));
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
