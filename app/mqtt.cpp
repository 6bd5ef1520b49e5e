// Pushing the readings to an MQTT broker ([MQTT]): the publisher's start,
// the readings of every device handed to it, and its stop at the close. The
// publisher itself (publish/MqttPublisher.h) holds no window and says
// nothing; its notes take the message road here.
#include "app/tavlou1.h"
#include "platform/Paths.h"

namespace tavlo {

namespace {
// Every device as the hub is told of it. Channel 1 of a format-code page
// goes with its data type code, so that the hub learns its unit before its
// first value; with [Channels] it is announced once a page gives it.
std::vector<TMqttDevice> DevicesToAnnounce(const TTavloF1& f) {
  std::vector<TMqttDevice> devices;
  for (const TDeviceView& v : f.DeviceViews()) devices.push_back(MqttDeviceOf(v));
  if (!devices.empty() && devices[0].name == KMainDeviceName && !f.Channel1Named()) {
    auto& channels = devices[0].channels;
    for (auto it = channels.begin(); it != channels.end(); ++it)
      if (it->channel == 1) {
        if (f.stSettings.channels.present && !f.rdLastReading) {
          channels.erase(it);
          devices[0].mayCome.push_back(1);
        }
        else if (it->dataTypeCode == 0)
          it->dataTypeCode = f.bPDataTypeCode[1];
        break;
      }
  }
  return devices;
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
  // The first device's readings when each of its cycles has run, the other
  // devices' as each is heard; whoever else listens is still told.
  OnCycleReading = [this, before = std::move(OnCycleReading)](const TCycleReading& r) {
    if (before) before(r);
    MqttAfterCycle(r);
  };
  OnDeviceHeard = [this, before = std::move(OnDeviceHeard)](const THubHeard& heard) {
    if (before) before(heard);
    MqttAfterCycle(heard.reading);
  };
  OnDevicesStarted = [this, before = std::move(OnDevicesStarted)] {
    if (before) before();
    if (mqtt) mqtt->Announce(DevicesToAnnounce(*this));
  };
  mqtt->Announce(DevicesToAnnounce(*this));
  mqtt->Start();
}

void TTavloF1::MqttAfterCycle(const TCycleReading& r) {
  if (mqtt) mqtt->AfterFetch(r);
}

void TTavloF1::StopMqtt() {
  if (mqtt) mqtt->Stop(200);
}

}  // namespace tavlo
