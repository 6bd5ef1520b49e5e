#pragma once
// The settings as the program reads them at start: one value, made from the
// settings file by a routine that touches no window, so that what a file
// yields (values, defaults, messages) can be checked without one.
//
// A value outside the field it lands in counts as unreadable and takes its
// default. Every problem found becomes a message, in the order it was found;
// the reader shows none itself.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "alert/AlertRules.h"
#include "decode/Channels.h"
#include "platform/Color.h"
#include "platform/HttpClient.h"
#include "platform/IniFile.h"
#include "poll/FetchOutcome.h"
#include "publish/MqttSettings.h"

namespace tavlo {

inline constexpr int KSettingsChannels = 8;
// The device polled when the settings name none: the demo device.
inline constexpr const char* KDefaultIpAddr = "127.0.0.1:8080";

struct TWindowBounds {
  int32_t left = 0, top = 0, width = 0, height = 0;
};

struct TSettings {
  // [MainElements]: the texts of the main window's edit boxes.
  std::string ipAddr, page, saveTo, extension, codeForTypeOfDataSource, howOftenCrude;
  // Counted from 0: the setting counts from 1.
  uint8_t whereFmtCodeIsInPageWatched = 4;
  // [Times]
  uint8_t hrStart = 8, hrLast = 18;
  // [WindowPosnAndSize]
  TWindowBounds main, readings, graph;
  // The devices window's, kept only once it has been shown (Devices*).
  TWindowBounds devices;
  // [PointPlotting], [OtherParamSettings], [Colors], per channel.
  std::array<uint16_t, KSettingsChannels> offset{};
  std::array<double, KSettingsChannels> scale{};
  std::array<uint8_t, KSettingsChannels> dataTypeCode{};
  std::array<TColor, KSettingsChannels> color{};
  // [Publish], read only: port 0 means nothing listens.
  uint16_t publishPort = 0;
  std::string publishBind = "127.0.0.1";
  // Names a request may give besides IP literals and loopback names.
  std::vector<std::string> publishHosts;
  // [Channels], read only: named channels read from the page by pattern or
  // JSON pointer. Its problems are among the messages.
  TChannelsSettings channels;
  // [Device], read only: a CA file, pinned key and name for https,
  // Insecure=1 (no certificate check), the sign-in, token and headers, and
  // the secret of the address. The password, token and headers go to the
  // fetch and nowhere else.
  THttpOptions device;
  // [Alerts], read only: lines per channel, the device's silence, the
  // command to run. Its problems are among the messages.
  TAlertRules alerts;
  // [MQTT], read only: the broker the readings are pushed to. Its problems
  // are among the messages; one of them leaves MQTT off.
  TMqttSettings mqtt;

  // What was wrong, in the order it was found.
  std::vector<std::string> messages;
};

// A device's section ([Device]): https, the sign-in, headers, the
// certificate's pin and name, the secret. Its problems are added to
// messages; a bad value is left out, the rest is used.
THttpOptions ReadDeviceOptions(const TIniFile& ini, const std::string& section, std::vector<std::string>& messages);

// Reads every value; never throws.
TSettings ReadSettingsFrom(const TIniFile& ini);

// The how-often text as a whole number of cycles, or 0 when it is none the
// fetch test can divide by.
uint16_t HowOftenFrom(const std::string& text);

}  // namespace tavlo
