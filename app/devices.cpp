// The devices of the devices/ folder in the program: started with the first
// activation, heard as their fetches end, said on the message road, ended
// with the close.
#include <set>

#include "app/DeviceFiles.h"
#include "app/DevicesWindow.h"
#include "app/tavlou1.h"
#include "platform/Paths.h"
#include "platform/RunMode.h"

namespace tavlo {

namespace {
// Kinds of a device's trouble that stay open at once on the message road,
// beyond the first device's own.
inline constexpr size_t KKindsOpenPerDevice = 4;
}  // namespace

void TTavloF1::StartDevices() {
  if (deviceHub || !boDevicesWanted) return;
  TDeviceFiles files = ReadDeviceFiles(DevicesFolderOf(SettingsPath()));
  for (const std::string& p : files.problems) Say(TSayKind::Error, p, std::string(), "device-file: " + p);
  if (files.devices.empty()) return;
  errLog.SetKindsOpenMax(KErrLogKindsOpen + KKindsOpenPerDevice * files.devices.size());
  for (const TDeviceSettings& d : files.devices)
    vDeviceAlertRunners.push_back(
        d.alerts.run.empty() ? nullptr
                             : std::make_unique<TAlertRunner>(d.alerts.run, [this, name = d.name](const std::string& t) {
                                 Say(TSayKind::Error, name + ": " + t);
                               }));
  if (!alertNotifier) alertNotifier = std::make_unique<TAlertNotifier>();
  vDeviceKindsOpen.assign(files.devices.size(), {});
  deviceHub = std::make_unique<TDeviceHub>(std::move(files.devices));
  deviceHub->Start(this, [this](THubHeard heard) { HearDevice(std::move(heard)); });
  StartDeviceCards();
  if (OnDevicesStarted) OnDevicesStarted();
}

void TTavloF1::HearDevice(THubHeard heard) {
  std::set<std::string>& open = vDeviceKindsOpen[heard.device];
  for (const std::string& prefix : heard.over) {
    for (auto it = open.begin(); it != open.end();) {
      if (it->starts_with(prefix)) {
        SayOver(*it);
        it = open.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const TDeviceNote& n : heard.notes) {
    // A device's failed fetch is not the first device's: it is counted with
    // its own device, and its kind carries the device's name.
    Say(n.kind == TDeviceNote::TKind::Notice ? TSayKind::Notice : TSayKind::Error, n.text, std::string(), n.kindKey);
    if (!n.kindKey.empty()) open.insert(n.kindKey);
  }
  for (TAlertEvent& e : heard.alerts) {
    if (e.url.empty()) e.url = deviceHub->View(heard.device).url;
    e.text = e.device + ": " + e.text;
    Say(TSayKind::Alert, e.text, std::string(), "alert " + std::to_string(++liAlertsSaid));
    // A flapping alert's command is held until it settles.
    if (const auto& runner = vDeviceAlertRunners[heard.device]; runner && e.run) runner->Run(e);
    if (alertNotifier) alertNotifier->Notify(e);
  }
  TellDeviceCards(heard.reading, heard.viewChanged || !heard.alerts.empty());
  if (OnDeviceHeard) OnDeviceHeard(heard);
}

void TTavloF1::StopDevices() {
  if (!deviceHub) return;
  for (const TDeviceNote& n : deviceHub->Stop(std::chrono::milliseconds(600)))
    Say(n.kind == TDeviceNote::TKind::Notice ? TSayKind::Notice : TSayKind::Error, n.text, std::string(), n.kindKey);
}

std::vector<TDeviceView> TTavloF1::DeviceViews() const {
  std::vector<TDeviceView> views;
  TDeviceView main;
  main.name = KMainDeviceName;
  main.url = UrlWithoutPassword(stats.watchedUrl);
  main.everySeconds = main.askingSeconds =
      static_cast<int>((boDebugMode ? 1 : wHowOftenCrude) * Timer1->Interval() / 1000);
  main.state = stats.fetches == 0 ? TDeviceState::Waiting
               : stats.deviceUp   ? TDeviceState::Answering
                                  : TDeviceState::Failing;
  main.reason = stats.deviceUp ? std::string() : sLastFetchFailure;
  if (alertEngine)
    for (const TAlertState& a : alertEngine->States())
      if (a.active) main.alertsRaised.push_back(a.text);
  if (Channel1Named() == false) main.channels.push_back({1, "Channel 1", ""});
  for (const TChannelConfig& c : stSettings.channels.channels) main.channels.push_back({c.channel, c.name, c.unit});
  main.last = rdLastReading;
  main.logPath = KDataLogFileName;
  views.push_back(std::move(main));
  if (deviceHub)
    for (const TDeviceView& v : deviceHub->Views()) views.push_back(v);
  return views;
}

// Shown at start, with a display; the live page's charts in any case.
void TTavloF1::StartDeviceCards() {
  const std::vector<TDeviceView> views = DeviceViews();
  if (Headless()) {
    // Only the live page would show them.
    if (!publishServer) return;
    recentReadings.SetDevices(views);
    recentReadings.ReadInTurns(this, [this](const std::string&, const std::string& trouble) {
      if (!trouble.empty()) Say(TSayKind::Error, trouble);
    });
    return;
  }
  devicesWindow = new TDevicesWindow();
  devicesWindow->onTrouble = [this](const std::string& text) { Say(TSayKind::Error, text); };
  const TWindowBounds& b = stSettings.devices;
  devicesWindow->SetBounds(b.left, b.top, b.width, b.height);
  devicesWindow->SetDevices(views);
  devicesWindow->show();
}

void TTavloF1::TellDeviceCards(const TCycleReading& r, bool viewChanged) {
  if (!deviceHub) return;
  if (!devicesWindow) {
    if (r.Recorded() && publishServer) recentReadings.Add(r);
    return;
  }
  if (r.Recorded()) devicesWindow->AddReading(r);
  // A recorded fetch changes the values its card shows.
  if (viewChanged || r.Recorded()) devicesWindow->SetDevices(DeviceViews());
}

const TRecentReadings& TTavloF1::RecentReadings() const {
  return devicesWindow ? devicesWindow->Recent() : recentReadings;
}

}  // namespace tavlo
