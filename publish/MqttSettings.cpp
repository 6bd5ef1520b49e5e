/*
 * Turns the [MQTT] section of the ini file into checked settings, and builds the default client id
 * and the one-line summary that go with them. ReadMqttSettings takes the keys one after another
 * and collects every problem instead of stopping at the first, so one run shows all that is wrong.
 * A rejected text value still stays in its field, so the fields count only when `on` is set. The
 * small checks at the top judge the text alone: no name is looked up and no connection is tried.
 */
#include "publish/MqttSettings.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/Convert.h"

namespace tavlo {

namespace {

// Counts the length of the current label and starts again at each dot, so "a..b" fails at the
// second dot with a count of 0. One trailing dot passes, as in "broker.lan.", because nothing
// checks the count after the loop.
bool IsHostName(const std::string& h) {
  if (h.empty() || h.size() > 253 || h.front() == '.' || h.front() == '-' || h.back() == '-') return false;
  size_t label = 0;
  for (const char c : h) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  return true;
}

// inet_pton returns 1 only for a well-formed address. The 16 bytes hold the larger of the two
// results, an IPv6 address; the bytes themselves are not used.
bool IsIpAddress(const std::string& h) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool IsClientId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// Only printable ASCII: what the file holds goes into topics and into the
// hub's configuration as it is.
bool IsPrintableAscii(const std::string& s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return false;
  return true;
}

// Bytes from 0x80 up pass, so a user name in UTF-8 is accepted. The cast keeps them from counting
// as negative, and so as below 0x20, where char is signed.
bool HasControl(const std::string& s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  return false;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

bool IsMqttTopicPrefix(const std::string& text) {
  if (text.empty() || text.size() > 100 || !IsPrintableAscii(text)) return false;
  // '+' and '#' are wildcards in MQTT subscriptions and may not stand in a topic that is published
  // to.
  if (text.find_first_of("+#") != std::string::npos) return false;
  if (text.front() == '/' || text.back() == '/' || text.find("//") != std::string::npos) return false;
  // "$SYS" and its like are the broker's own.
  return text.front() != '$';
}

TMqttSettings ReadMqttSettings(const TIniFile& ini) {
  TMqttSettings s;
  const auto sections = ini.ReadSections();
  s.present = std::find(sections.begin(), sections.end(), KMqttSection) != sections.end();
  // No section is no problem: `on` stays false and the list stays empty.
  if (!s.present) return s;
  const char* sec = KMqttSection;
  const auto problem = [&s](const std::string& key, const std::string& what) {
    s.problems.push_back("Error in ini file [MQTT] " + key + ": " + what + ". MQTT is off.");
  };

  std::string host = ini.ReadString(sec, "Host", "");
  // "[::1]" becomes "::1", the form inet_pton takes. A bare "[]" is left as it is and fails the
  // checks below.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty())
    problem("Host", "missing: the broker's name or address, such as 127.0.0.1 or broker.lan");
  else if (!IsHostName(host) && !IsIpAddress(host))
    problem("Host", Quoted(host) + " is not a host name or an IP address (no scheme, no port)");
  s.host = host;

  const std::string tls = ini.ReadString(sec, "TLS", "0");
  if (tls == "1")
    s.tls = true;
  else if (tls != "0" && !tls.empty())
    problem("TLS", Quoted(tls) + " is neither 1 (TLS) nor 0");

  const std::string port = ini.ReadString(sec, "Port", "");
  // TLS has to be read before this, since it picks the default port. A port given in the file
  // replaces either default.
  s.port = s.tls ? KMqttTlsPort : KMqttPort;
  if (!port.empty()) {
    int32_t p = 0;
    if (!TryStrToInt(port, p) || p < 1 || p > 65535)
      problem("Port", Quoted(port) + " is not a port number 1..65535");
    else
      s.port = static_cast<uint16_t>(p);
  }

  s.caFile = ini.ReadString(sec, "CAFile", "");
  if (!s.caFile.empty()) {
    if (!s.tls)
      problem("CAFile", "given without TLS=1: the broker would be spoken to in the clear");
    else if (::access(s.caFile.c_str(), R_OK) != 0)
      problem("CAFile", Quoted(s.caFile) + " cannot be read");
  }

  s.user = ini.ReadString(sec, "User", "");
  s.password = ini.ReadString(sec, "Password", "");
  if (HasControl(s.user)) problem("User", "holds control characters");
  // The password's text is kept out of the message, unlike the other values, which are quoted.
  if (!s.password.empty() && s.user.empty()) problem("Password", "given without a User");

  s.prefix = ini.ReadString(sec, "Prefix", s.prefix);
  if (!IsMqttTopicPrefix(s.prefix))
    problem("Prefix", Quoted(s.prefix) +
                          " is not a topic prefix (letters, digits and such, levels joined by '/', no '+', '#' or blank)");
  s.discovery = ini.ReadString(sec, "Discovery", s.discovery);
  // Empty is allowed here, unlike for Prefix: it turns the discovery messages off.
  if (!s.discovery.empty() && !IsMqttTopicPrefix(s.discovery))
    problem("Discovery", Quoted(s.discovery) + " is not a topic prefix (empty for no discovery messages)");

  s.clientId = ini.ReadString(sec, "ClientId", "");
  if (!s.clientId.empty() && !IsClientId(s.clientId))
    problem("ClientId", Quoted(s.clientId) + " is not 1 to 64 letters, digits, '-', '_' or '.'");

  const std::string keepalive = ini.ReadString(sec, "Keepalive", "");
  if (!keepalive.empty()) {
    int32_t k = 0;
    if (!TryStrToInt(keepalive, k) || k < KMqttKeepaliveMin || k > KMqttKeepaliveMax)
      problem("Keepalive", Quoted(keepalive) + " is not a number of seconds from " +
                               std::to_string(KMqttKeepaliveMin) + " to " + std::to_string(KMqttKeepaliveMax));
    else
      s.keepalive = k;
  }
  // Must come after the last check: a problem added later would leave MQTT on.
  s.on = s.problems.empty();
  return s;
}

std::string LocalHostName() {
  char name[256] = {};
  // The array starts zeroed and its last byte is never offered, so the name ends in a null even if
  // it was cut short.
  if (::gethostname(name, sizeof name - 1) != 0) return "host";
  return name;
}

std::string DefaultMqttClientId(const std::string& hostName, const std::string& workDir) {
  std::string host;
  for (const char c : hostName) {
    if (c == '.') break;  // the short name: the domain adds nothing here
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') host += c;
  }
  if (host.empty()) host = "host";
  // Keeps the id within the 64 characters IsClientId allows: 6 for "tavlo-", up to 40 here, 1 for
  // the dash and 8 digits make 55.
  if (host.size() > 40) host.resize(40);
  // Trailing slashes go before hashing, so "/srv/tavlo/" and "/srv/tavlo" give the same id; the
  // root "/" stays.
  std::string folder = workDir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // FNV-1a: the same number on every build, unlike std::hash.
  uint32_t h = 2166136261u;
  for (const char c : folder) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", h);
  return "tavlo-" + host + "-" + hex;
}

std::string MqttSettingsLine(const TMqttSettings& s, const std::string& clientId) {
  // A colon can only mean IPv6 in an accepted host, as IsHostName refuses it. The brackets keep
  // address and port apart: "[::1]:1883".
  const bool v6 = s.host.find(':') != std::string::npos;
  std::string line = "MQTT: broker " + (v6 ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.port);
  if (s.tls) line += " over TLS" + (s.caFile.empty() ? std::string(" (the system's certificates)") : " (CA " + s.caFile + ")");
  if (!s.user.empty()) line += ", as user " + s.user + (s.password.empty() ? "" : " with a password");
  line += ", client id " + clientId + ", readings on " + s.prefix + "/<device>/state";
  line += s.discovery.empty() ? ", no discovery" : ", discovery under " + s.discovery + "/";
  line += ", keepalive " + std::to_string(s.keepalive) + " s";
  return line;
}

}  // namespace tavlo
