#include "app/Settings.h"

#include "decode/Support_SRS.h"
#include "platform/Convert.h"
#include "publish/PublishServer.h"

namespace tavlo {

namespace {
inline constexpr const char* KColorMessage =
    "Error in ini file param colors specification. Probably not 6 characters, or non-hex. "
    "A valid value would be, say, 12FF89. Faulty spec was for param number ";

int32_t ReadInRange(const TIniFile& ini, const char* section, const std::string& key, int32_t def, int32_t lo,
                    int32_t hi) {
  const int32_t v = ini.ReadInteger(section, key, def);
  return v < lo || v > hi ? def : v;
}

TWindowBounds ReadBounds(const TIniFile& ini, const std::string& name, TWindowBounds def) {
  const char* win = "WindowPosnAndSize";
  return {ini.ReadInteger(win, name + "Left", def.left), ini.ReadInteger(win, name + "Top", def.top),
          ini.ReadInteger(win, name + "Width", def.width), ini.ReadInteger(win, name + "Height", def.height)};
}

// A bad value leaves publishing off for the run.
void ReadPublish(const TIniFile& ini, TSettings& s) {
  const std::string port = ini.ReadString("Publish", "Port", "0");
  int32_t portL = 0;
  if (!TryStrToInt(port, portL) || portL < 0 || portL > 65535) {
    s.messages.push_back("Error in ini file [Publish] Port: \"" + port +
                         "\" is not a port number 0..65535 (0 for no publishing). Publishing is off.");
    return;
  }
  const std::string bind = ini.ReadString("Publish", "Bind", s.publishBind);
  if (!IsListenAddress(bind)) {
    s.messages.push_back("Error in ini file [Publish] Bind: \"" + bind +
                         "\" is not an IP address such as 127.0.0.1 (this computer only) or 0.0.0.0 (every "
                         "network). Publishing is off.");
    return;
  }
  const std::string hosts = ini.ReadString("Publish", "Hosts", "");
  bool hostsOk = true;
  std::vector<std::string> names = ParseHostNames(hosts, hostsOk);
  if (!hostsOk) {
    s.messages.push_back("Error in ini file [Publish] Hosts: \"" + hosts +
                         "\" is not a list of host names such as tavlo.lan, separated by commas. Publishing is off.");
    return;
  }
  s.publishHosts = std::move(names);
  s.publishBind = bind;
  s.publishPort = static_cast<uint16_t>(portL);
}

void ReadDevice(const TIniFile& ini, TSettings& s) {
  const char* device = "Device";
  s.device.caFile = ini.ReadString(device, "CAFile", "");
  // Only the user's own "1" turns the check off; any other text leaves it on.
  s.device.insecure = ini.ReadString(device, "Insecure", "0") == "1";
  s.device.user = ini.ReadString(device, "User", "");
  s.device.password = ini.ReadString(device, "Password", "");
}
}  // namespace

TSettings ReadSettingsFrom(const TIniFile& ini) {
  TSettings s;
  const char* main = "MainElements";
  s.ipAddr = ini.ReadString(main, "IPAddr", "127.0.0.1:8080");
  s.page = ini.ReadString(main, "Page", "index.htm");
  s.saveTo = ini.ReadString(main, "SaveTo", "C:/tmp");
  s.extension = ini.ReadString(main, "Extension", ".jpg");
  s.codeForTypeOfDataSource = ini.ReadString(main, "CodeForTypeOfDataSource", "1");
  s.howOftenCrude = ini.ReadString(main, "HowOftenCrudeControl", "3");
  s.whereFmtCodeIsInPageWatched = static_cast<uint8_t>(ReadInRange(ini, main, "WhereFmtCodeLineIs", 5, 1, 255) - 1);

  s.hrStart = static_cast<uint8_t>(ReadInRange(ini, "Times", "StartHr", 8, 0, 255));
  s.hrLast = static_cast<uint8_t>(ReadInRange(ini, "Times", "LastHr", 18, 0, 255));

  s.main = ReadBounds(ini, "Main", {10, 10, 400, 300});
  s.readings = ReadBounds(ini, "Readings", {660, 150, 320, 240});
  s.graph = ReadBounds(ini, "Graph", {216, 400, 750, 248});

  for (int n = 0; n < KSettingsChannels; ++n) {
    const std::string num = std::to_string(n);
    s.offset[n] = static_cast<uint16_t>(ReadInRange(ini, "PointPlotting", "Offset " + num, 0, 0, 65535));
    s.scale[n] = ini.ReadInteger("PointPlotting", "ScaleFactorx1000 " + num, 1000) / 1000.0;
    s.dataTypeCode[n] =
        static_cast<uint8_t>(ReadInRange(ini, "OtherParamSettings", "DataTypeCode " + num, 1, 0, 255));
    uint8_t bErr = 0;
    ClSixHexCharsRGBToTColor(bErr, ini.ReadString("Colors", "PColor " + num, "808080"), s.color[n]);
    if (bErr != 0) s.messages.push_back(KColorMessage + num);
  }
  ReadPublish(ini, s);
  ReadDevice(ini, s);
  s.channels = ReadChannelsSettings(ini);
  for (const std::string& problem : s.channels.problems) s.messages.push_back("Error in ini file " + problem + ".");
  s.alerts = ReadAlertRules(ini, s.channels);
  for (const std::string& problem : s.alerts.problems) s.messages.push_back("Error in ini file " + problem + ".");
  return s;
}

uint16_t HowOftenFrom(const std::string& text) {
  int32_t howOften = 0;
  // The fetch test divides by this, so 0 is refused like any other bad text.
  if (TryStrToInt(text, howOften) && howOften >= 1 && howOften <= 65535) return static_cast<uint16_t>(howOften);
  return 0;
}

}  // namespace tavlo
