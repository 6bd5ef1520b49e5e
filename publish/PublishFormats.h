#pragma once
// What the published endpoints say, built from a plain copy of the program's
// state taken at the moment of a request. Nothing here needs a window, so the
// formats can be checked without one.
#include <QByteArray>
#include <QImage>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavlo {

// One recorded channel of the latest reading.
struct TPublishedChannel {
  int channel = 0;
  int32_t datum = 0;         // as the record line logs it
  uint8_t dataTypeCode = 0;  // says whether and how the datum has a unit
};

// A channel named in the settings ([Channels]) and recorded this cycle.
struct TPublishedNamedChannel {
  int channel = 0;
  std::string name, unit;  // 8-bit (Latin-1) texts
  std::string value;       // the number as logged: "." as decimal point
};

// What the last good fetch gave, once it was decoded and recorded.
struct TPublishedReading {
  int64_t msSinceEpoch = 0;  // time of the cycle that fetched it
  std::string localTime;     // the same as the user's clock shows it
  std::vector<TPublishedChannel> channels;
  int32_t fieldTenths1 = 0, fieldTenths2 = 0;
  // False when the page was not cut into fields this cycle (channel 1
  // named, or a page without a format-code line): no field is told then.
  bool hasFields = true;
  std::vector<TPublishedNamedChannel> named;
};

// One alert of [Alerts] and whether it is raised now.
struct TPublishedAlert {
  std::string kind;  // "above", "below", "silent"
  int channel = -1;  // -1 for the device
  bool active = false;
  std::string text;  // the raise message while active (8-bit text)
};

struct TPublishSnapshot {
  std::optional<TPublishedReading> reading;  // none before the first good fetch
  int64_t cycles = 0;
  int64_t fetches = 0;
  int64_t fetchFailures = 0;
  int64_t recordsLogged = 0;
  int64_t recordsPending = 0;
  int64_t errors = 0;
  // Told by the publish server itself: connections it refused, or dropped to
  // make room for newer ones.
  int64_t publishConnectionsRefused = 0;
  std::string version;
  std::string watchedUrl;
  std::vector<std::string> logLines;  // newest last
  QImage chart;                       // null until the chart exists
  // Every alert asked for; none when [Alerts] asks for nothing.
  std::vector<TPublishedAlert> alerts;
  int64_t alertsRaised = 0;
};

// A datum in the unit its data type code gives: type 1 is hundredths of a
// degree Celsius. Other types have no known unit, and no value.
struct TUnitValue {
  double value = 0;
  const char* unit = "";
};
std::optional<TUnitValue> ValueInUnit(const TPublishedChannel& c);

// A unit as written in the settings made into a label value a query can
// spell: "%" gives "percent", "°C" "celsius", "°F" "fahrenheit", "°"
// "degrees", "µ" "micro", "/" "_per_"; ASCII letters and digits stay, any
// other run of characters becomes one "_", none at either end ("hPa" stays
// "hPa", "m/s" gives "m_per_s", "µg/m³" "microg_per_m").
std::string PrometheusUnit(const std::string& unit);

// A text of the settings file as the program's 8-bit (Latin-1) texts hold
// it: a file saved as UTF-8 gives its characters ('?' beyond Latin-1); any
// other text is taken as Latin-1 already.
std::string SettingsTextAsLatin1(const std::string& text);

// Prometheus text exposition format 0.0.4.
inline constexpr const char* KMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
std::string MetricsText(const TPublishSnapshot& s);

std::string ReadingsJson(const TPublishSnapshot& s);

// The live page: self-contained, refreshes itself, every outside text escaped.
inline constexpr int KPageRefreshSeconds = 6;
std::string PageHtml(const TPublishSnapshot& s);

// 8-bit text (as device pages and settings hold it) made safe inside HTML
// text and attribute values.
std::string EscapeHtml(const std::string& text);
// A JSON string literal, quotes included.
std::string JsonString(const std::string& text);
// A label value as the exposition format writes it, without the quotes.
std::string EscapeLabelValue(const std::string& text);

// The chart as PNG. Encoding is the dear part of a chart request, so the last
// encoding is kept until the picture changes (any drawing on it does).
class TChartPng {
public:
  QByteArray Png(const QImage& chart);

private:
  qint64 key_ = 0;
  QByteArray png_;
};

}  // namespace tavlo
