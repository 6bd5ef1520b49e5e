#pragma once
// What Tavlo says on an MQTT broker, as plain values: the topics, the state
// message of a fetch and the discovery configuration that lets a home's hub
// (Home Assistant and the hubs that read its discovery messages) show every
// channel as a sensor by itself. No I/O here.
//
// Topics, with P the prefix of [MQTT] and D a device's name ("main" for the
// settings file's own device):
//   P/status            "online" / "offline" (the last will), retained
//   P/D/availability    "online" / "offline", retained
//   P/D/state           {"time":"2027-01-03T14:02:06+01:00","ch2":21.4,...}, retained
//   H/sensor/N/D_chC/config   the discovery configuration of channel C, with H
//                       the discovery prefix and N the client id as the hub
//                       takes a node id
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "poll/CycleReading.h"

namespace tavlo {

struct TMqttMessage {
  std::string topic;
  std::string payload;
  int qos = 1;
  bool retain = true;
  // A reading: kept in order with every other one. Anything else (status,
  // availability, configuration) only ever matters as its latest payload.
  bool reading = false;
  uint64_t seq = 0;  // the order messages were queued in
};

// How the pushing goes, as the metrics tell it.
struct TMqttCounts {
  bool connected = false;
  int64_t sent = 0;     // acknowledged by the broker
  int64_t dropped = 0;  // readings dropped from a full queue
  int64_t queued = 0;   // waiting, or sent and not yet acknowledged
};

// A channel as it is announced.
struct TMqttChannel {
  int channel = 0;
  std::string name, unit;    // UTF-8 (Latin-1 is taken as such)
  uint8_t dataTypeCode = 0;  // of a channel cut from a format-code page; 0 otherwise
};

// A device as it is announced.
struct TMqttDevice {
  std::string name;  // KMainDeviceName for the first
  std::string url;   // without a password
  int everySeconds = 6;
  std::vector<TMqttChannel> channels;
  // Channels announced only once a page gives them (channel 1 of a
  // format-code page beside [Channels]): not forgotten by the hub meanwhile.
  std::vector<int> mayCome;
};
// The view's channels, each with the data type code its last reading carried.
TMqttDevice MqttDeviceOf(const TDeviceView& view);

// What every topic and configuration of one Tavlo is built from.
struct TMqttNames {
  std::string prefix;     // [MQTT] Prefix
  std::string discovery;  // [MQTT] Discovery; empty: none
  std::string clientId;
  std::string version;  // the running build
};

std::string MqttStatusTopic(const TMqttNames& n);
std::string MqttStateTopic(const TMqttNames& n, const std::string& device);
std::string MqttAvailabilityTopic(const TMqttNames& n, const std::string& device);
// The hub's own status topic, "<Discovery>/status".
std::string MqttHubStatusTopic(const TMqttNames& n);
std::string MqttConfigTopic(const TMqttNames& n, const std::string& device, int channel);
// The client id as the hub takes a node id or an object id: letters,
// digits, '_' and '-'; anything else becomes '_'.
std::string MqttIdPart(std::string_view text);

// A number as the data log holds it ("021.47", "+5", ".5", "-2215") as a
// JSON number ("21.47", "5", "0.5", "-2215"); none for a text that is no
// number.
std::optional<std::string> JsonNumberText(std::string_view logged);

// The time with the local offset, to the second: "2027-01-03T14:02:06+01:00".
std::string MqttTimeText(const TDateTime& t);

// The state message of a fetch: the time and every channel read, each with
// its number as logged; empty when no channel gave a number.
std::string MqttStateJson(const TCycleReading& r);

// How the hub is told to show a channel.
struct TMqttSensorKind {
  std::string unit;          // as the hub writes it ("°C", "µg/m³"); empty for none
  std::string deviceClass;   // empty for none
  std::string stateClass;    // "measurement" or "total_increasing"
  std::string valueTemplate;
};
TMqttSensorKind MqttSensorKindOf(const TMqttChannel& c);

// The retained discovery configuration of one channel, as compact JSON.
std::string MqttConfigJson(const TMqttNames& n, const TMqttDevice& d, const TMqttChannel& c);

// The state's expiry the hub is told: a few intervals, never under a minute.
int MqttExpireAfterSeconds(int everySeconds);

}  // namespace tavlo
