/*
 * Turns a device view and its readings into the topics and payloads the publisher queues, as pure
 * functions that share no state. MqttDeviceOf reduces a view to what an announcement needs,
 * MqttSensorKindOf picks unit, class and template for a channel, and MqttConfigJson joins these
 * into the discovery message. MqttStateJson writes the values of a fetch under the keys "ch" plus
 * channel number; the templates read the same keys, so the two must change together.
 */
#include "publish/MqttMessages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/ShownText.h"

namespace tavlo {

namespace {

QString Q(const std::string& utf8OrLatin1) { return ShownText(utf8OrLatin1); }

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// the negative values that bytes of UTF-8 text have where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Has(const std::string& lowerName, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return lowerName.find(w) != std::string::npos; });
}

std::string Trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// As UTF-8 (a Latin-1 text converted), with the micro sign the hub writes
// (U+00B5) for a Greek mu.
std::string HubUnitText(const std::string& unit) {
  // The conversion must come first: a Latin-1 micro sign is the single byte B5 and only becomes
  // the pair C2 B5 here. Both mu spellings are two bytes long, so the replacement below moves
  // nothing and the search can go on from the same place.
  std::string u = IsUtf8(unit) ? unit : QString::fromLatin1(unit.data(), static_cast<qsizetype>(unit.size())).toStdString();
  for (size_t at = u.find("\xCE\xBC"); at != std::string::npos; at = u.find("\xCE\xBC", at))
    u.replace(at, 2, "\xC2\xB5");
  return u;
}

}  // namespace

TMqttDevice MqttDeviceOf(const TDeviceView& view) {
  TMqttDevice d;
  d.name = view.name;
  d.url = view.url;
  d.everySeconds = view.everySeconds;
  for (const TChannelInfo& c : view.channels) {
    TMqttChannel m{c.channel, c.name, c.unit, 0};
    // Without a last reading the code stays 0, which Announce in the publisher takes as "not
    // known" and fills from what it learned earlier. mayCome is left empty here.
    if (view.last)
      if (const TChannelValue* v = view.last->Channel(c.channel)) m.dataTypeCode = v->dataTypeCode;
    d.channels.push_back(std::move(m));
  }
  return d;
}

// Replaces byte by byte, so a two-byte UTF-8 letter becomes two underscores, and different names
// can give the same part: "a b" and "a.b" both become "a_b".
std::string MqttIdPart(std::string_view text) {
  std::string out;
  for (const char c : text)
    out += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
  return out;
}

std::string MqttStatusTopic(const TMqttNames& n) { return n.prefix + "/status"; }
std::string MqttStateTopic(const TMqttNames& n, const std::string& device) { return n.prefix + "/" + device + "/state"; }
std::string MqttAvailabilityTopic(const TMqttNames& n, const std::string& device) {
  return n.prefix + "/" + device + "/availability";
}
std::string MqttHubStatusTopic(const TMqttNames& n) { return n.discovery + "/status"; }
// The device's name is reduced to id characters here, while the state and availability topics
// carry it as it is. The publisher also keeps this text in its file to recognise a channel in a
// later run, so a change of the format makes all earlier topics look abandoned.
std::string MqttConfigTopic(const TMqttNames& n, const std::string& device, int channel) {
  return n.discovery + "/sensor/" + MqttIdPart(n.clientId) + "/" + MqttIdPart(device) + "_ch" + std::to_string(channel) +
         "/config";
}

// Reads sign, whole digits, fraction and exponent in turn and rebuilds the text, never passing
// through a double, so the logged digits keep their precision. "021.47" splits into "021" and "47"
// and comes out as "21.47"; "5." loses its point, as JSON wants digits after one.
std::optional<std::string> JsonNumberText(std::string_view logged) {
  const std::string t = Trimmed(logged);
  size_t i = 0;
  std::string sign;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    if (t[i] == '-') sign = "-";
    ++i;
  }
  const size_t wholeFrom = i;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
  std::string whole = t.substr(wholeFrom, i - wholeFrom);
  std::string fraction;
  if (i < t.size() && t[i] == '.') {
    const size_t from = ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    fraction = t.substr(from, i - from);
  }
  if (whole.empty() && fraction.empty()) return std::nullopt;
  std::string exponent;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    const size_t from = i++;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const size_t digits = i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    // An exponent mark needs digits behind it: "1e" and "1e+" are no numbers.
    if (i == digits) return std::nullopt;
    exponent = t.substr(from, i - from);
  }
  // Anything left over, such as the unit in "21 C", makes the whole text no number.
  if (i != t.size()) return std::nullopt;
  // JSON allows no leading zeros. "000" has no other digit and becomes "0", and so does the empty
  // whole part of ".5".
  const size_t nonZero = whole.find_first_not_of('0');
  whole = nonZero == std::string::npos ? "0" : whole.substr(nonZero);
  return sign + whole + (fraction.empty() ? "" : "." + fraction) + exponent;
}

std::string MqttTimeText(const TDateTime& t) {
  const int offset = t.offsetFromUtc();
  // The sign is written apart from the digits, so the division works on the absolute value: -12600
  // s gives 210 minutes and "-03:30", and an offset of -1800 s keeps its sign as "-00:30".
  const int minutes = std::abs(offset) / 60;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return t.toString("yyyy-MM-dd'T'HH:mm:ss").toStdString() + zone;
}

std::string MqttStateJson(const TCycleReading& r) {
  std::string j = "{\"time\":\"" + MqttTimeText(r.time) + "\"";
  bool any = false;
  // Sorted through pointers, since the reading is const and its channels need not come in order.
  std::vector<const TChannelValue*> inOrder;
  for (const TChannelValue& c : r.channels) inOrder.push_back(&c);
  std::stable_sort(inOrder.begin(), inOrder.end(),
                   [](const TChannelValue* a, const TChannelValue* b) { return a->channel < b->channel; });
  for (const TChannelValue* p : inOrder) {
    const TChannelValue& c = *p;
    // A channel that failed or holds no number is left out rather than sent as null or text. When
    // none is left the result is empty, and AfterFetch then queues no state at all.
    if (!c.ok) continue;
    const std::optional<std::string> number = JsonNumberText(c.value);
    if (!number) continue;
    j += ",\"ch" + std::to_string(c.channel) + "\":" + *number;
    any = true;
  }
  return any ? j + "}" : std::string();
}

TMqttSensorKind MqttSensorKindOf(const TMqttChannel& c) {
  TMqttSensorKind k;
  k.stateClass = "measurement";
  const std::string ch = "value_json.ch" + std::to_string(c.channel);
  k.valueTemplate = "{{ " + ch + " }}";
  // A format-code page's channel of type 1 is logged in hundredths of a
  // degree: the state stays as logged, the hub is told the degrees.
  if (c.dataTypeCode == 1 && Trimmed(c.unit).empty()) {
    // The literal is split because C is a hexadecimal digit and would otherwise be read as part of
    // the escape before it.
    k.unit = "\xC2\xB0""C";
    k.deviceClass = "temperature";
    k.valueTemplate = "{{ (" + ch + " / 100) | round(2) }}";
    return k;
  }
  const std::string name = Lower(c.name);
  const std::string unit = HubUnitText(Trimmed(c.unit));
  const std::string u = Lower(unit);
  struct TUnit {
    std::initializer_list<const char*> spellings;  // lower case
    const char* hub;
    const char* deviceClass;
  };
  // Compared whole and in lower case, first match wins, so "C" is found by "c" but "ppm c" is not.
  // New spellings must be added in lower case or they never match.
  static const TUnit table[] = {
      {{"\xc2\xb0" "c", "\xe2\x84\x83", "degc", "deg c", "celsius", "c"}, "\xC2\xB0" "C", "temperature"},
      {{"\xc2\xb0" "f", "\xe2\x84\x89", "degf", "deg f", "fahrenheit", "f"}, "\xC2\xB0" "F", "temperature"},
      {{"k", "kelvin"}, "K", "temperature"},
      {{"hpa"}, "hPa", "pressure"},
      {{"pa"}, "Pa", "pressure"},
      {{"kpa"}, "kPa", "pressure"},
      {{"mbar"}, "mbar", "pressure"},
      {{"bar"}, "bar", "pressure"},
      {{"mmhg"}, "mmHg", "pressure"},
      {{"inhg"}, "inHg", "pressure"},
      {{"psi"}, "psi", "pressure"},
      {{"w"}, "W", "power"},
      {{"kw"}, "kW", "power"},
      {{"wh"}, "Wh", "energy"},
      {{"kwh"}, "kWh", "energy"},
      {{"mwh"}, "MWh", "energy"},
      {{"v"}, "V", "voltage"},
      {{"mv"}, "mV", "voltage"},
      {{"a"}, "A", "current"},
      {{"ma"}, "mA", "current"},
      {{"lx", "lux"}, "lx", "illuminance"},
      {{"hz"}, "Hz", "frequency"},
      {{"db", "dba", "db(a)"}, "dB", "sound_pressure"},
      {{"dbm"}, "dBm", "signal_strength"},
      {{"va"}, "VA", "apparent_power"},
  };
  for (const TUnit& t : table)
    for (const char* s : t.spellings)
      if (u == s) {
        k.unit = t.hub;
        k.deviceClass = t.deviceClass;
        // An energy reading is taken as a meter that counts up; the other classes stay a
        // measurement.
        if (k.deviceClass == "energy") k.stateClass = "total_increasing";
        return k;
      }
  // A bare "%" says nothing about what is measured, so the channel's name decides; the "rh"
  // spellings are humidity whatever the name.
  if (u == "%" || u == "%rh" || u == "% rh") {
    k.unit = "%";
    if (Has(name, {"humid"}) || u != "%") k.deviceClass = "humidity";
    else if (Has(name, {"batt"})) k.deviceClass = "battery";
    else if (Has(name, {"moist"})) k.deviceClass = "moisture";
    return k;
  }
  if (u == "\xc2\xb5g/m\xc2\xb3" || u == "\xc2\xb5g/m3" || u == "ug/m3" || u == "ug/m\xc2\xb3") {
    k.unit = "\xC2\xB5g/m\xC2\xB3";
    // The order matters: "pm10" contains "pm1", so the shorter word has to be tried last.
    if (Has(name, {"2.5", "2,5", "pm25", "pm2_5", "pm 2"})) k.deviceClass = "pm25";
    else if (Has(name, {"pm10", "pm 10"})) k.deviceClass = "pm10";
    else if (Has(name, {"pm1", "pm 1"})) k.deviceClass = "pm1";
    return k;
  }
  if (u == "ppm") {
    k.unit = "ppm";
    if (Has(name, {"co2", "co\xe2\x82\x82", "carbon dioxide"})) k.deviceClass = "carbon_dioxide";
    return k;
  }
  if (u == "m/s" || u == "km/h" || u == "mph" || u == "kn") {
    k.unit = u == "mph" ? "mph" : u;
    k.deviceClass = Has(name, {"wind"}) ? "wind_speed" : "speed";
    return k;
  }
  // An unknown unit is passed on in its own letter case and without a device class.
  k.unit = unit;
  return k;
}

// Three intervals, so that a single missed fetch does not expire the value: 30 s gives 90, while 6
// s gives 18 and is raised to 60.
int MqttExpireAfterSeconds(int everySeconds) { return std::max(60, 3 * std::max(1, everySeconds)); }

std::string MqttConfigJson(const TMqttNames& n, const TMqttDevice& d, const TMqttChannel& c) {
  const TMqttSensorKind kind = MqttSensorKindOf(c);
  // Built on the client id, as are the configuration topics: another client id makes the hub see
  // new devices.
  const std::string id = MqttIdPart(n.clientId) + "_" + MqttIdPart(d.name);
  QJsonObject o;
  o["name"] = Q(c.name.empty() ? "Channel " + std::to_string(c.channel) : c.name);
  o["unique_id"] = Q(id + "_ch" + std::to_string(c.channel));
  o["object_id"] = Q(MqttIdPart(n.prefix) + "_" + MqttIdPart(d.name) + "_ch" + std::to_string(c.channel));
  o["state_topic"] = Q(MqttStateTopic(n, d.name));
  o["value_template"] = Q(kind.valueTemplate);
  if (!kind.unit.empty()) o["unit_of_measurement"] = Q(kind.unit);
  if (!kind.deviceClass.empty()) o["device_class"] = Q(kind.deviceClass);
  o["state_class"] = Q(kind.stateClass);
  o["availability"] = QJsonArray{QJsonObject{{"topic", Q(MqttStatusTopic(n))}},
                                 QJsonObject{{"topic", Q(MqttAvailabilityTopic(n, d.name))}}};
  // Both topics must say "online": the first falls with the program's connection, the second with
  // the device's fetches.
  o["availability_mode"] = "all";
  o["expire_after"] = MqttExpireAfterSeconds(d.everySeconds);
  QJsonObject device;
  device["identifiers"] = QJsonArray{Q(id)};
  device["name"] = Q("Tavlo " + d.name);
  device["manufacturer"] = "Tavlo";
  device["model"] = Q(d.url.empty() ? std::string("Web page reader") : "Web page reader: " + d.url);
  device["sw_version"] = Q(n.version);
  o["device"] = device;
  o["origin"] = QJsonObject{{"name", "Tavlo"}, {"sw_version", Q(n.version)}};
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace tavlo
