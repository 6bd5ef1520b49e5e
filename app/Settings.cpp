/*
 * Turns the ini file into one TSettings, section by section, and gathers the complaints about it
 * in the messages list as it goes. A bad value does not stop the reading: it falls back to a
 * default or is left out, and the sections after it are still read. Small checks of text (header
 * name, pinned key, TLS name) decide what ReadDeviceOptions lets into a device's HTTP options.
 * Channels are read before the alert rules, which are built from them.
 */
#include "app/Settings.h"

#include <algorithm>
#include <string_view>

#include "decode/Support_SRS.h"
#include "platform/Convert.h"
#include "publish/PublishServer.h"

namespace tavlo {

namespace {
// Ends open, as the number of the faulty channel is put straight after it.
inline constexpr const char* KColorMessage =
    "Error in ini file param colors specification. Probably not 6 characters, or non-hex. "
    "A valid value would be, say, 12FF89. Faulty spec was for param number ";

// A value outside lo to hi gives def, not the nearest limit: StartHr 300 becomes 8, not 255.
// Callers choose limits that fit the type they cast to, so the cast loses nothing.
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
  // Read as text so that the message can quote what was written. Port 0 passes, and Bind and Hosts
  // are then still checked and complained about.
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
  // Stored only once all three values have passed, so that a refused Bind or Hosts never leaves a
  // new port set.
  s.publishHosts = std::move(names);
  s.publishBind = bind;
  s.publishPort = static_cast<uint16_t>(portL);
}

// Changes A to Z only and ignores the locale, so the bytes of UTF-8 text pass through as they are.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string s) {
  for (char& c : s) c = LowerAscii(c);
  return s;
}

// A header name as HTTP allows one (a token).
bool IsHeaderName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// "sha256//" and the base64 of 32 bytes, one or several joined by ";".
bool IsPinnedKey(const std::string& text) {
  size_t from = 0;
  for (;;) {
    // Without a further ";" find gives npos, and min makes that the end of the text, which marks
    // the last key. A trailing ";" leaves an empty last piece, which fails the length test.
    const size_t end = std::min(text.find(';', from), text.size());
    const std::string one = text.substr(from, end - from);
    // 32 bytes in base64 are 43 digits and one "=", so a key is 8 + 44 = 52 characters. The loop
    // below checks the 43 digits at 8 to 50.
    if (one.size() != 8 + 44 || one.compare(0, 8, "sha256//") != 0 || one.back() != '=') return false;
    for (size_t i = 8; i + 1 < one.size(); ++i) {
      const char c = one[i];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
        return false;
    }
    if (end == text.size()) return true;
    from = end + 1;
  }
}

// A host name, or an address written plainly.
bool IsTlsName(const std::string& name) {
  // 253 is the longest a DNS name can be when written out. A colon is not among the characters
  // allowed, so "host:443" and IPv6 addresses are refused.
  if (name.empty() || name.size() > 253) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_'))
      return false;
  return true;
}
}  // namespace

// Works on whichever section it is given and puts that section's name in each message. Settings
// are judged one by one: a refused one is reported and the others still count.
THttpOptions ReadDeviceOptions(const TIniFile& ini, const std::string& section, std::vector<std::string>& messages) {
  THttpOptions o;
  const std::string where = "Error in ini file [" + section + "] ";
  o.caFile = ini.ReadString(section, "CAFile", "");
  // Only the user's own "1" turns the check off; any other text leaves it on.
  o.insecure = ini.ReadString(section, "Insecure", "0") == "1";
  o.user = ini.ReadString(section, "User", "");
  o.password = ini.ReadString(section, "Password", "");

  // Compared in lower case, so "Basic" and "BASIC" both work. "any" and unknown words leave o.auth
  // at its initial value, and only the unknown ones are reported.
  const std::string auth = ini.ReadString(section, "Auth", "any");
  const std::string authWord = LowerAscii(auth);
  if (authWord == "basic") o.auth = THttpAuth::Basic;
  else if (authWord == "digest") o.auth = THttpAuth::Digest;
  else if (authWord != "any")
    messages.push_back(where + "Auth: \"" + auth + "\" is not basic, digest or any; any is used (the device's " +
                       "first 401 says which).");

  o.token = ini.ReadString(section, "Token", "");
  // Only reports the clash: both values stay in the options.
  if (!o.token.empty() && !o.user.empty())
    messages.push_back(where + "Token: a Token and a User are both given; the Token is sent, the User is not.");

  // "Header" alone for one, "Header 1" to "Header 8" for several.
  std::vector<std::string> keys;
  for (const std::string& key : ini.ReadSection(section)) {
    const std::string lower = LowerAscii(key);
    if (lower.rfind("header", 0) != 0) continue;
    const std::string n = lower.substr(6);
    // After "header" is cut off, "Header 3" leaves " 3", a space and one digit from 1 to 8.
    // "Header 12" leaves three characters and is reported, while a key such as "HeaderX" is passed
    // over in silence. The key is kept in its own spelling for the lookup and the messages.
    const bool numbered = n.size() == 2 && n[0] == ' ' && n[1] >= '1' && n[1] <= '8';
    if (n.empty() || numbered)
      keys.push_back(key);
    else if (n[0] == ' ')
      messages.push_back(where + key + ": a device takes Header 1 to Header 8 (or one Header); it is not sent.");
  }
  for (const std::string& key : keys) {
    const std::string line = ini.ReadString(section, key, "");
    const size_t colon = line.find(':');
    const std::string name = line.substr(0, std::min(colon, line.size()));
    // For "X-Api-Key: abc123" the colon is at 9, so the search starts at 10 and skips the space to
    // 11. With no colon it starts at the end of the line, which the test below refuses.
    size_t valueAt = colon == std::string::npos ? line.size() : colon + 1;
    while (valueAt < line.size() && (line[valueAt] == ' ' || line[valueAt] == '\t')) ++valueAt;
    // HTTP header names ignore case, so the reserved names are compared in lower case. An
    // Authorization header of the user's own passes when neither User nor Token is set.
    const std::string lowerName = LowerAscii(name);
    std::string why;
    if (colon == std::string::npos || !IsHeaderName(name) || valueAt == line.size())
      why = "is not \"Name: value\" (such as X-Api-Key: abc123)";
    else if (lowerName == "content-length" || lowerName == "transfer-encoding")
      why = "would change how the request ends";
    else if (lowerName == "authorization" && (!o.user.empty() || !o.token.empty()))
      why = "would stand beside the sign-in of User or Token";
    if (!why.empty()) {
      // The value may be a key: only the name is said.
      messages.push_back(where + key + ": \"" + (IsHeaderName(name) ? name + ": ..." : std::string("...")) + "\" " +
                         why + "; it is not sent.");
      continue;
    }
    // Put together anew, so that exactly one space follows the colon however many were written.
    o.headers.push_back(name + ": " + line.substr(valueAt));
  }

  const std::string pin = ini.ReadString(section, "PinnedKey", "");
  if (pin.empty() || IsPinnedKey(pin)) o.pinnedKey = pin;
  else
    messages.push_back(where + "PinnedKey: \"" + pin + "\" is not sha256// and the 44 characters of a key's " +
                       "hash (tavlo --once prints it when a certificate is refused); no key is pinned.");

  const std::string tlsName = ini.ReadString(section, "TLSName", "");
  if (tlsName.empty() || IsTlsName(tlsName)) o.tlsName = tlsName;
  else
    messages.push_back(where + "TLSName: \"" + tlsName + "\" is not a host name; the certificate is checked " +
                       "against the address.");

  const std::string secret = ini.ReadString(section, "Secret", "");
  // An absent or empty Secret gives no message, since no masking was asked for.
  if (secret.size() >= 8) o.secret = secret;
  else if (!secret.empty())
    // Said without the text itself: it is meant to be kept out.
    messages.push_back(where + "Secret: at least 8 characters are needed (" + std::to_string(secret.size()) +
                       " given), or the texts that happen to hold it would be masked too; nothing is masked.");
  return o;
}

namespace {
// The settings' own device is the section named [Device], under the same rules as a section given
// to ReadDeviceOptions.
void ReadDevice(const TIniFile& ini, TSettings& s) { s.device = ReadDeviceOptions(ini, "Device", s.messages); }
}  // namespace

TSettings ReadSettingsFrom(const TIniFile& ini) {
  TSettings s;
  const char* main = "MainElements";
  s.ipAddr = ini.ReadString(main, "IPAddr", KDefaultIpAddr);
  s.page = ini.ReadString(main, "Page", "index.htm");
  s.saveTo = ini.ReadString(main, "SaveTo", "C:/tmp");
  s.extension = ini.ReadString(main, "Extension", ".jpg");
  s.codeForTypeOfDataSource = ini.ReadString(main, "CodeForTypeOfDataSource", "1");
  s.howOftenCrude = ini.ReadString(main, "HowOftenCrudeControl", "3");
  // The ini value starts at 1 and the stored one at 0: the default 5 is kept as 4. The lower limit
  // 1 keeps the subtraction from going below 0.
  s.whereFmtCodeIsInPageWatched = static_cast<uint8_t>(ReadInRange(ini, main, "WhereFmtCodeLineIs", 5, 1, 255) - 1);

  s.hrStart = static_cast<uint8_t>(ReadInRange(ini, "Times", "StartHr", 8, 0, 255));
  s.hrLast = static_cast<uint8_t>(ReadInRange(ini, "Times", "LastHr", 18, 0, 255));

  s.main = ReadBounds(ini, "Main", {10, 10, 400, 300});
  s.readings = ReadBounds(ini, "Readings", {660, 150, 320, 240});
  s.graph = ReadBounds(ini, "Graph", {216, 400, 750, 248});
  s.devices = ReadBounds(ini, "Devices", {980, 10, 520, 700});

  for (int n = 0; n < KSettingsChannels; ++n) {
    const std::string num = std::to_string(n);
    s.offset[n] = static_cast<uint16_t>(ReadInRange(ini, "PointPlotting", "Offset " + num, 0, 0, 65535));
    // Kept in the file as whole thousandths: 1500 gives 1.5, and the default 1000 leaves values
    // unscaled. Dividing by 1000.0 rather than 1000 keeps the fraction.
    s.scale[n] = ini.ReadInteger("PointPlotting", "ScaleFactorx1000 " + num, 1000) / 1000.0;
    s.dataTypeCode[n] =
        static_cast<uint8_t>(ReadInRange(ini, "OtherParamSettings", "DataTypeCode " + num, 1, 0, 255));
    // Starts at 0 for each channel, so that one bad colour is not reported again for the channels
    // after it.
    uint8_t bErr = 0;
    ClSixHexCharsRGBToTColor(bErr, ini.ReadString("Colors", "PColor " + num, "808080"), s.color[n]);
    if (bErr != 0) s.messages.push_back(KColorMessage + num);
  }
  ReadPublish(ini, s);
  ReadDevice(ini, s);
  s.channels = ReadChannelsSettings(ini);
  for (const std::string& problem : s.channels.problems) s.messages.push_back("Error in ini file " + problem + ".");
  // Needs s.channels filled in, so it must stay below the reading of the channels.
  s.alerts = ReadAlertRules(ini, s.channels);
  for (const std::string& problem : s.alerts.problems) s.messages.push_back("Error in ini file " + problem + ".");
  s.mqtt = ReadMqttSettings(ini);
  // These texts are added as they stand, without the opening words given to the channel and alert
  // problems.
  s.messages.insert(s.messages.end(), s.mqtt.problems.begin(), s.mqtt.problems.end());
  return s;
}

// 0 means the text was refused, so a caller must test for it before using the result: "3" gives 3,
// while "0", "70000" and "abc" give 0.
uint16_t HowOftenFrom(const std::string& text) {
  int32_t howOften = 0;
  // The fetch test divides by this, so 0 is refused like any other bad text.
  if (TryStrToInt(text, howOften) && howOften >= 1 && howOften <= 65535) return static_cast<uint16_t>(howOften);
  return 0;
}

}  // namespace tavlo
