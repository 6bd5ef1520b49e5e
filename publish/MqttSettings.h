#pragma once
// The [MQTT] section of the settings file: where the readings are pushed and
// how the home's hub is told about them. Read once at start, never written.
//
// Without the section nothing connects. Every value is checked here; one bad
// value leaves MQTT off for the run and is a problem naming its key. The
// password is kept for the sign-in and put in no problem text.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/IniFile.h"

namespace tavlo {

inline constexpr const char* KMqttSection = "MQTT";
inline constexpr uint16_t KMqttPort = 1883;
inline constexpr uint16_t KMqttTlsPort = 8883;
inline constexpr int KMqttKeepaliveDefault = 30;
inline constexpr int KMqttKeepaliveMin = 5;  // the library refuses less
inline constexpr int KMqttKeepaliveMax = 3600;

struct TMqttSettings {
  bool present = false;  // the file has an [MQTT] section
  bool on = false;       // present and every value good: MQTT runs
  std::string host;      // a name or an IP address (IPv6 without brackets)
  uint16_t port = KMqttPort;
  bool tls = false;
  std::string caFile;  // with TLS: the certificates to trust; empty: the system's
  std::string user, password;
  std::string prefix = "tavlo";
  std::string discovery = "homeassistant";  // empty: no discovery messages
  // Empty when the file gives none: DefaultMqttClientId then makes it.
  std::string clientId;
  int keepalive = KMqttKeepaliveDefault;  // seconds

  // "[MQTT] Key: what is wrong; MQTT is off", in the order found.
  std::vector<std::string> problems;
};

// Reads [MQTT]; never throws. A CAFile is checked to be a readable file.
TMqttSettings ReadMqttSettings(const TIniFile& ini);

// The client id used when ClientId is not given: the same on every start
// on this host in this working folder, and another in another folder, so
// two Tavlos never take each other's session at the broker:
// "tavlo-" + host name (letters, digits, '-' and '_' kept) + "-" + eight hex
// digits of a hash of the folder.
std::string DefaultMqttClientId(const std::string& hostName, const std::string& workDir);

// This host's name, as the default client id takes it.
std::string LocalHostName();

// What --check says of an accepted section, one line, password left out:
// "MQTT: broker 127.0.0.1:1883 (TLS), as user bob, topics tavlo/..., discovery under homeassistant/".
std::string MqttSettingsLine(const TMqttSettings& s, const std::string& clientId);

// A topic prefix as [MQTT] may give it: levels of printable ASCII other
// than '+', '#' and blanks, joined by single '/', none empty.
bool IsMqttTopicPrefix(const std::string& text);

}  // namespace tavlo
