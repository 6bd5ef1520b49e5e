#pragma once
// What the published endpoints say, built from a plain copy of the program's
// state taken at the moment of a request. Nothing here needs a window, so the
// formats can be checked without one.
#include <QByteArray>
#include <QImage>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "poll/CycleReading.h"
#include "poll/FetchOutcome.h"
#include "publish/DeviceCards.h"
#include "publish/MqttMessages.h"
#include "publish/ProcessFacts.h"

namespace tavlo {

// One recorded channel of the latest reading.
struct TPublishedChannel {
  int channel = 0;
  int32_t datum = 0;         // as the record line logs it
  uint8_t dataTypeCode = 0;  // says whether and how the datum has a unit
};

// A channel named in the settings ([Channels]) and recorded this cycle.
struct TPublishedNamedChannel {
  // What was recorded; how it is published is added where the snapshot is
  // taken.
  TPublishedNamedChannel(int channel = 0, std::string name = {}, std::string unit = {}, std::string value = {},
                         std::string metric = {}, double scale = 1, double offset = 0)
      : channel(channel), name(std::move(name)), unit(std::move(unit)), value(std::move(value)),
        metric(std::move(metric)), scale(scale), offset(offset) {}
  int channel = 0;
  std::string name, unit;  // 8-bit (Latin-1) texts
  std::string value;       // the number as logged: "." as decimal point
  // The metric it is published as (ChannelMetrics), none when it is left
  // out, and the value in that metric's unit: value * scale + offset.
  std::string metric;
  double scale = 1, offset = 0;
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

// A cycle's reading as the endpoints tell it (its local time is added when
// a client asks).
TPublishedReading PublishedReadingOf(const TCycleReading& reading);

// One alert of [Alerts] and whether it is raised now.
struct TPublishedAlert {
  std::string kind;  // "above", "below", "silent"
  int channel = -1;  // -1 for the device
  bool active = false;
  std::string text;  // the raise message while active (8-bit text)
};

// One device's part of the metrics.
struct TPublishedDevice {
  std::string name;
  std::optional<TPublishedReading> reading;
  bool up = false;
  int64_t fetches = 0, fetchFailures = 0, recordsLogged = 0, recordsPending = 0, recordsLost = 0;
  std::array<int64_t, KFetchFailures.size()> failuresByReason{};
  TFetchDurations fetchDurations;
  std::string watchedUrl;
  std::vector<TPublishedAlert> alerts;
  int64_t alertsRaised = 0;
};

struct TPublishSnapshot {
  std::optional<TPublishedReading> reading;  // none before the first good fetch
  int64_t cycles = 0;
  int64_t fetches = 0;
  int64_t fetchFailures = 0;
  int64_t recordsLogged = 0;
  int64_t recordsPending = 0;
  int64_t recordsLost = 0;
  int64_t errors = 0;
  // Told by the publish server itself: connections it refused, or dropped to
  // make room for newer ones.
  int64_t publishConnectionsRefused = 0;
  std::string version;
  std::string watchedUrl;  // without a password (UrlWithoutPassword)
  bool deviceUp = false;   // the last due fetch gave a whole page
  std::array<int64_t, KFetchFailures.size()> failuresByReason{};
  TFetchDurations fetchDurations;
  std::optional<TProcessFacts> process;  // none where the system does not tell
  std::vector<std::string> logLines;     // newest last
  QImage chart;                       // null until the chart exists
  // Every alert asked for; none when [Alerts] asks for nothing.
  std::vector<TPublishedAlert> alerts;
  int64_t alertsRaised = 0;
  // The devices of the devices/ folder, the first device not among them;
  // none: the first device's series carry no device label.
  std::vector<TPublishedDevice> deviceMetrics;
  // The devices, the first device first; none without a devices folder, and
  // the page and readings.json are then what they always were. With them
  // the page shows a card per device and readings.json a "devices" list.
  std::vector<TDeviceView> devices;
  // Each device's recent points for its card's chart, in the order of
  // `devices` (TRecentReadings::ForPage).
  std::vector<std::vector<TChannelSeries>> deviceSeries;
  int64_t msNow = 0;  // when the snapshot was taken: the cards' ages count to it
  // How the pushing to an MQTT broker goes; none without [MQTT].
  std::optional<TMqttCounts> mqtt;
};

// The first device's part of a snapshot, named as devices are.
TPublishedDevice MainDeviceOf(const TPublishSnapshot& s);

// A datum in the unit its data type code gives: type 1 is hundredths of a
// degree Celsius. Other types have no known unit, and no value.
struct TUnitValue {
  double value = 0;
  const char* unit = "";
};
std::optional<TUnitValue> ValueInUnit(const TPublishedChannel& c);

// ---- Named channels as metrics ------------------------------------------
//
// One metric name per quantity, with its unit in the name: a channel is
// published as "tavlo_reading_" and the unit's suffix, in the base unit
// Prometheus names where it has one, without a scale prefix ("°C" as
// tavlo_reading_celsius, "%" as tavlo_reading_ratio from 0 to 1, "hPa" as
// tavlo_reading_pascals times 100, "µg/m³" as
// tavlo_reading_grams_per_cubic_meter times 1e-6), or under the name its
// Metric n key gives, with the value as logged. Every name passes
// Prometheus's own checks (promtool check metrics). No metric holds two
// units: a channel whose metric another channel of another unit has already
// taken is left out of the metrics (and said at start). Blanks, quotes and
// backslashes in a unit are no part of it: "% RH" is "%RH".

// A unit as a metric name's suffix and the way into that unit: a unit of the
// table gives its base unit (value * scale + offset), any other its own
// spelling made safe with the value unchanged (MetricUnitSuffix); no unit
// gives no suffix.
struct TMetricUnit {
  std::string suffix;
  double scale = 1, offset = 0;
  bool known = false;  // a unit of the table
};
TMetricUnit MetricUnitFor(const std::string& unit);
// The units of the table, as it spells them (Latin-1).
std::vector<std::string> KnownMetricUnits();

// A unit not in the table spelled as a name's suffix: ASCII letters (in
// lower case) and digits stay; "%" gives "percent", "°C" "celsius", "°F"
// "fahrenheit", "°" "degrees", "µ" "micro", "²" and "³" "2" and "3", "/"
// "per"; the words are joined by one "_" and any other run of characters
// is one "_" too ("W/m²" gives "w_per_m2", "µg/m³" "microg_per_m3"). Words
// Prometheus's checks refuse are spelled so they take them: an abbreviated
// unit in full ("m/s" gives "meter_per_second", "kWh/d" "kwh_per_day"), a
// unit it knows by another base in the singular ("minutes" gives "minute"),
// a prefix set apart ("kilograms" gives "kilo_grams"), and a last word it
// keeps for itself with an "s" ("count" gives "counts").
std::string MetricUnitSuffix(const std::string& unit);

// What Prometheus's checks would say of a metric name (camelCase, an
// abbreviated unit, a unit other than its base, an ending kept for
// histograms, summaries and counters, its type in it), or nothing.
std::string MetricNameProblem(const std::string& name);

// A name as Prometheus takes it ([a-zA-Z_][a-zA-Z0-9_]*), without the colons
// that are kept for recording rules and without the "__" kept for its own.
bool IsMetricName(const std::string& name);

struct TChannelMetricSpec {
  int channel = 0;
  std::string unit;    // as in the settings (UTF-8 or Latin-1)
  std::string metric;  // the Metric n text; empty for none
};
struct TChannelMetric {
  std::string name;  // empty: left out of the metrics
  double scale = 1, offset = 0;
  std::string problem;  // said at start: the key and what happens instead
};
// The metric of each channel, in the order given (channel order): an
// earlier channel keeps a name that two would share in different units.
std::vector<TChannelMetric> ChannelMetrics(const std::vector<TChannelMetricSpec>& specs);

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
