// Pushing the readings to an MQTT broker ([MQTT]): the publisher's start,
// what each cycle hands it, and its stop at the close. The publisher itself
// (publish/MqttPublisher.h) holds no window and says nothing; its notes take
// the message road here.
#include <cstdlib>

#include "app/tavlou1.h"
#include "platform/Paths.h"
#include "poll/FetchOutcome.h"

namespace tavlo {

namespace {
// The first device as the broker's hub is told of it: its channels as the
// settings configure them, channel 1 of a format-code page with its data
// type code, so that the hub learns its unit before its first value.
std::vector<TMqttDevice> FirstDevice(const TTavloF1& f) {
  TMqttDevice d;
  d.name = KMainDeviceName;
  d.url = UrlWithoutPassword(f.stats.watchedUrl);
  const int64_t everyMs = static_cast<int64_t>(f.Timer1->Interval()) * (f.boDebugMode ? 1 : f.wHowOftenCrude);
  d.everySeconds = static_cast<int>(std::max<int64_t>(1, everyMs / 1000));
  // Without [Channels] channel 1 is the page's only reading; with it, channel
  // 1 is announced when a page first gives it.
  if (!f.Channel1Named() && !f.stSettings.channels.present)
    d.channels.push_back({1, "Channel 1", "", f.bPDataTypeCode[1]});
  for (const TChannelConfig& c : f.stSettings.channels.channels) d.channels.push_back({c.channel, c.name, c.unit, 0});
  return {d};
}
}  // namespace

void TTavloF1::StartMqtt() {
  const TMqttSettings& s = stSettings.mqtt;
  if (!s.on || mqtt) return;
  const std::string clientId = s.clientId.empty() ? DefaultMqttClientId(LocalHostName(), WorkDir()) : s.clientId;
  mqtt = std::make_unique<TMqttPublisher>(s, clientId, WorkDir(), TAVLO_VERSION, [this](const TMqttNote& n) {
    switch (n.kind) {
      case TMqttNote::TKind::Trouble: Say(TSayKind::Error, n.text, std::string(), n.key); break;
      case TMqttNote::TKind::Over:
        SayOver(n.key);
        if (!n.text.empty()) Say(TSayKind::Notice, n.text);
        break;
      case TMqttNote::TKind::News: Say(TSayKind::Notice, n.text); break;
    }
  });
  mqtt->Announce(FirstDevice(*this));
  mqtt->Start();
}

TCycleReading TTavloF1::MqttReadingOfThisCycle() const {
  TCycleReading r;
  r.device = KMainDeviceName;
  r.time = dtNowish;
  r.msSinceEpoch = dtNowish.toMSecsSinceEpoch();
  r.cycle = liCycles;
  // The fetch step's own test of whether a fetch was due.
  r.tried = boDebugMode || (wHowOftenCrude != 0 && liCycles % wHowOftenCrude == 0);
  r.good = boDataCollectedSinceLastProcessStringsFromFetchDeviceData;
  if (!r.good) return r;
  if (boChannel1Recorded) {
    TChannelValue c;
    c.channel = 1;
    c.name = "Channel 1";
    c.ok = true;
    c.value = sDatumFrmServer[1];
    c.number = std::strtod(c.value.c_str(), nullptr);
    c.dataTypeCode = bPDataTypeCode[1];
    r.channels.push_back(std::move(c));
  }
  const std::vector<TChannelConfig>& named = stSettings.channels.channels;
  for (size_t i = 0; i < named.size() && i < vChannelReadings.size(); ++i) {
    TChannelValue c;
    c.channel = named[i].channel;
    c.name = named[i].name;
    c.unit = named[i].unit;
    c.ok = vChannelReadings[i].ok;
    if (c.ok) {
      c.value = vChannelReadings[i].value;
      c.number = std::strtod(c.value.c_str(), nullptr);
    } else {
      c.reason = vChannelReadings[i].reason;
    }
    r.channels.push_back(std::move(c));
  }
  std::sort(r.channels.begin(), r.channels.end(),
            [](const TChannelValue& a, const TChannelValue& b) { return a.channel < b.channel; });
  return r;
}

void TTavloF1::MqttAfterCycle(const TCycleReading& r) {
  if (mqtt) mqtt->AfterFetch(r);
}

void TTavloF1::StopMqtt() {
  if (mqtt) mqtt->Stop(300);
}

}  // namespace tavlo
