// The published texts and the chart image, built from snapshots: no window,
// no server.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "publish/Exposition.h"
#include "publish/PublishFormats.h"

namespace tavlo::test {
namespace {

// The snapshot most tests here start from. Its numbers are picked to tell fields apart:
// fetchFailures is 1 while the counts by reason add up to 3, so a text built from the wrong one
// shows. Tests change single members of their own copy, and changing a number here means changing
// the expected values in several tests.
TPublishSnapshot WithReading() {
  TPublishSnapshot s;
  s.cycles = 7;
  s.fetches = 5;
  s.fetchFailures = 1;
  s.recordsLogged = 2;
  s.recordsPending = 2;
  s.errors = 3;
  s.version = "0.1";
  s.watchedUrl = "127.0.0.1:8080/index.htm";
  s.deviceUp = true;
  s.failuresByReason[static_cast<size_t>(TFetchFailure::Refused)] = 1;
  s.failuresByReason[static_cast<size_t>(TFetchFailure::Decode)] = 2;
  // One duration on a bucket bound, one of zero and one above the largest finite bound; they add
  // up to 100.5.
  for (double seconds : {0.5, 0.0, 100.0}) s.fetchDurations.Observe(seconds);
  TPublishedReading r;
  r.msSinceEpoch = 1765717500250;
  r.localTime = "2025-12-14 13:05:00";
  // Channel 1 with the raw datum -2215 and data type 1, the type that is published in degrees:
  // -2215 hundredths are -22.15.
  r.channels.push_back({1, -2215, 1});
  r.fieldTenths1 = 214;
  r.fieldTenths2 = 652;
  s.reading = r;
  return s;
}

// Parsing is part of the check, since ParseExposition throws on text a scraper would refuse.
TEST(Metrics, EveryFamilyHasHelpAndTypeAndTheNumbersOfTheSnapshot) {
  const TExposition e = ParseExposition(MetricsText(WithReading()));
  for (const auto& f : e.families) {
    EXPECT_TRUE(f.help.has_value()) << f.name;
    EXPECT_FALSE(f.type.empty()) << f.name;
    // The comparison works both ways: a counter must end in _total, and nothing else may. The size
    // test wants at least one character before the suffix and keeps substr within the name.
    EXPECT_EQ(f.type == "counter", f.name.size() > 6 && f.name.substr(f.name.size() - 6) == "_total") << f.name;
  }
  // Buckets are cumulative and include their bound: 0.0 is in each of them, 0.5 joins at le 0.5
  // and not at 0.25, and 100 is counted only in +Inf, hence 1, 2 and 3. The "status" reason is
  // expected as 0 although no such fetch failed, so the series has to exist before its first
  // failure.
  const struct {
    const char* name;
    TLabels labels;
    double value;
  } expected[] = {
      {"tavlo_datum", {{"channel", "1"}}, -2215},
      {"tavlo_reading_celsius", {{"channel", "1"}}, -22.15},
      {"tavlo_field_tenths", {{"field", "1"}}, 214},
      {"tavlo_field_tenths", {{"field", "2"}}, 652},
      {"tavlo_last_reading_timestamp_seconds", {}, 1765717500.25},
      {"tavlo_cycles_total", {}, 7},
      {"tavlo_fetches_total", {}, 5},
      {"tavlo_fetch_failures_total", {{"reason", "refused"}}, 1},
      {"tavlo_fetch_failures_total", {{"reason", "decode"}}, 2},
      {"tavlo_fetch_failures_total", {{"reason", "status"}}, 0},
      {"tavlo_device_up", {}, 1},
      // One request at once, one of half a second, one over every bound.
      {"tavlo_fetch_duration_seconds_bucket", {{"le", "0.005"}}, 1},
      {"tavlo_fetch_duration_seconds_bucket", {{"le", "0.25"}}, 1},
      {"tavlo_fetch_duration_seconds_bucket", {{"le", "0.5"}}, 2},
      {"tavlo_fetch_duration_seconds_bucket", {{"le", "90"}}, 2},
      {"tavlo_fetch_duration_seconds_bucket", {{"le", "+Inf"}}, 3},
      {"tavlo_fetch_duration_seconds_count", {}, 3},
      {"tavlo_fetch_duration_seconds_sum", {}, 100.5},
      {"tavlo_records_logged_total", {}, 2},
      {"tavlo_records_pending", {}, 2},
      {"tavlo_errors_total", {}, 3},
      {"tavlo_build_info", {{"version", "0.1"}}, 1},
      {"tavlo_info", {{"url", "127.0.0.1:8080/index.htm"}, {"version", "0.1"}}, 1},
  };
  // Value gives an empty optional for a missing series, which equals no number, so an absent
  // series fails here even where 0 is expected.
  for (const auto& x : expected) EXPECT_EQ(e.Value(x.name, x.labels), x.value) << x.name;
}

TEST(Metrics, BeforeTheFirstReadingTheReadingSeriesAreAbsentNotZero) {
  TPublishSnapshot s = WithReading();
  s.reading.reset();
  const TExposition e = ParseExposition(MetricsText(s));
  for (const char* name : {"tavlo_datum", "tavlo_reading_celsius", "tavlo_field_tenths"})
    EXPECT_EQ(e.Family(name), nullptr) << name;
  // The time of the last reading is 0 until there is one: a rule on its age
  // fires for a device that never answered.
  EXPECT_EQ(e.Value("tavlo_last_reading_timestamp_seconds"), 0);
  EXPECT_EQ(e.Value("tavlo_cycles_total"), 7);
  // What an alert leans on is there from the start.
  EXPECT_EQ(e.Family("tavlo_fetch_failures_total")->samples.size(), KFetchFailures.size());
  EXPECT_NE(e.Family("tavlo_device_up"), nullptr);
  EXPECT_NE(e.Family("tavlo_fetch_duration_seconds"), nullptr);
}

// The version holds a quote, a backslash, a line break and the Latin-1 byte E9. After the parser
// has undone the escapes the first three are back unchanged, and E9 has become C3 A9, the same
// letter in UTF-8, which the format requires.
TEST(Metrics, LabelValuesSurviveQuotesBackslashesLineBreaksAnd8BitText) {
  TPublishSnapshot s;
  s.version = "1\"2\\3\n4\xE9";
  const TExposition e = ParseExposition(MetricsText(s));
  EXPECT_EQ(e.Value("tavlo_build_info", {{"version", "1\"2\\3\n4\xC3\xA9"}}), 1);
}

// Only type 1 gives a celsius series. The raw datum is published whatever the type, so a channel
// of another type is still visible as -2215.
TEST(Metrics, OnlyTemperaturesHaveAValueInUnits) {
  const struct {
    uint8_t type;
    bool hasValue;
  } cases[] = {{0, false}, {1, true}, {2, false}, {9, false}};
  for (const auto& c : cases) {
    TPublishSnapshot s = WithReading();
    s.reading->channels[0].dataTypeCode = c.type;
    const TExposition e = ParseExposition(MetricsText(s));
    EXPECT_EQ(e.Family("tavlo_reading_celsius") != nullptr, c.hasValue) << int(c.type);
    EXPECT_EQ(e.Value("tavlo_datum", {{"channel", "1"}}), -2215) << int(c.type);
  }
}

// The parser must refuse what a scraper refuses, or the tests that lean on it
// prove nothing.
TEST(ExpositionParser, RefusesWhatAScraperRefuses) {
  // Each text is meant to break the one rule named beside it and to be sound otherwise, so that a
  // throw points to that rule. Keep new entries that narrow.
  const char* bad[] = {
      "a 1",                                       // no final line break
      "1a 1\n",                                    // metric name
      "a{b=\"1\"} x\n",                            // value
      "a{b=1} 1\n",                                // unquoted label
      "a{b=\"\\x\"} 1\n",                          // escape
      "a{__b=\"1\"} 1\n",                          // reserved label name
      "a{b=\"1\",b=\"2\"} 1\n",                    // label twice
      "# TYPE a gauge\n# TYPE a gauge\na 1\n",    // TYPE twice
      "a 1\n# TYPE a gauge\n",                     // TYPE after samples
      "# TYPE a gauge\na 1\nb 1\na{x=\"1\"} 2\n",  // family split
      "a 1\na 2\n",                                // same series twice
      "# TYPE a gauges\na 1\n",                    // unknown type
      "a 1\r\n",                                   // carriage return
  };
  for (const char* text : bad) EXPECT_THROW(ParseExposition(text), std::runtime_error) << text;
  // The other side of the check: escapes in help and label, a negative number with an exponent,
  // NaN, +Inf, a timestamp after the value, and families without a TYPE line are all legal. A
  // parser that threw at everything would pass the loop above and fail here.
  EXPECT_NO_THROW(ParseExposition("# HELP a x\\\\y\\n\n# TYPE a gauge\na{b=\"q\\\"\"} -1.5e3\nb NaN\nc +Inf 17\n"));
}

// Works from the same snapshot as the metrics test, so the two outputs are held to one set of
// numbers.
TEST(ReadingsJson, HoldsTheSameNumbersAsTheMetrics) {
  const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(ReadingsJson(WithReading()))).object();
  EXPECT_EQ(o["cycles_total"].toInt(), 7);
  EXPECT_EQ(o["fetches_total"].toInt(), 5);
  // The JSON has one total, taken from fetchFailures, and not the sum of the reasons, which would
  // be 3.
  EXPECT_EQ(o["fetch_failures_total"].toInt(), 1);
  EXPECT_EQ(o["records_logged_total"].toInt(), 2);
  EXPECT_EQ(o["records_pending"].toInt(), 2);
  EXPECT_EQ(o["errors_total"].toInt(), 3);
  EXPECT_EQ(o["watched_url"].toString(), "127.0.0.1:8080/index.htm");
  const QJsonObject r = o["reading"].toObject();
  EXPECT_DOUBLE_EQ(r["timestamp_seconds"].toDouble(), 1765717500.25);
  const QJsonObject c = r["channels"].toArray()[0].toObject();
  EXPECT_EQ(c["channel"].toInt(), 1);
  EXPECT_EQ(c["datum"].toInt(), -2215);
  EXPECT_DOUBLE_EQ(c["value"].toDouble(), -22.15);
  EXPECT_EQ(c["unit"].toString(), "celsius");
  // Fields are keyed by their number as a string and stay in tenths, so 214 is not turned into
  // 21.4 here.
  EXPECT_EQ(r["field_tenths"].toObject()["1"].toInt(), 214);
  EXPECT_EQ(r["field_tenths"].toObject()["2"].toInt(), 652);

  TPublishSnapshot none = WithReading();
  none.reading.reset();
  const QJsonDocument d = QJsonDocument::fromJson(QByteArray::fromStdString(ReadingsJson(none)));
  // A missing key would read as undefined, for which isNull is false, so "reading" has to be
  // present and hold null.
  EXPECT_TRUE(d.object()["reading"].isNull());
}

// Whatever a page or a settings file held, the string reads back as Latin-1
// text, its control characters (tab excepted) as the logs show them.
TEST(ReadingsJson, AnyTextIsAValidStringThatReadsBackAsLatin1WithControlsVisible) {
  // The zero byte is added as a single character because a string built from a literal ends at the
  // first zero. It has to come through as visible text and not cut off the "z" after it.
  const std::string text = std::string("a\"b\\c\nd\te\x01\x7F\xE9<\x1b[31m") + '\0' + "z";
  // The brackets make a document of it: QJsonDocument takes an array or an object at the top, not
  // a bare string.
  const QJsonDocument d = QJsonDocument::fromJson(QByteArray::fromStdString("[" + JsonString(text) + "]"));
  ASSERT_TRUE(d.isArray());
  // The line break reads back as a backslash and an n, and byte 01 as the four characters \x01,
  // while the tab stays a tab. E9 comes back as its Latin-1 letter.
  EXPECT_EQ(d.array()[0].toString(), QString::fromLatin1("a\"b\\c\\nd\te\\x01\\x7f\xE9<\\x1b[31m\\x00z"));
}

TEST(Page, EscapesEveryMarkupCharacterControlAnd8BitCharacter) {
  // E9 is 233, hence &#233;, which reads the same in whatever encoding the page is taken. Controls
  // become visible text, with the tab left alone. The literal is split after \x7F because a
  // following b would be read as one more hex digit.
  const struct {
    std::string in, out;
  } cases[] = {
      {"<script>alert(\"x\")</script>", "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"},
      {"a'b&c", "a&#39;b&amp;c"},
      {"caf\xE9", "caf&#233;"},
      {std::string("a\x01\x1B[31m\r\n\x7F") + "b\tc", "a\\x01\\x1b[31m\\r\\n\\x7fb\tc"},
      {"plain 12.5", "plain 12.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeHtml(c.in), c.out) << c.in;
}

TEST(Page, RefreshesItselfAndNeedsNothingFromOutside) {
  TPublishSnapshot s = WithReading();
  // Only the size of this picture matters here, so its pixels are left unset: the page links to
  // /chart.png and must state 700 by 200.
  s.chart = QImage(700, 200, QImage::Format_RGB32);
  const std::string page = PageHtml(s);
  // The page asks the browser to load it again every 6 seconds, without any script.
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"6\">"), std::string::npos);
  EXPECT_NE(page.find("-22.15 &deg;C"), std::string::npos);
  // The page shows fields in units, not tenths: 214 becomes 21.4 and 652 becomes 65.2.
  EXPECT_NE(page.find("21.4"), std::string::npos);
  EXPECT_NE(page.find("65.2"), std::string::npos);
  EXPECT_NE(page.find("2025-12-14 13:05:00"), std::string::npos);
  EXPECT_NE(page.find("<img src=\"/chart.png\" width=\"700\" height=\"200\""), std::string::npos);
  // The search text begins with the equals sign and quote of an attribute, so an address shown as
  // plain text is allowed and one that the browser would load is not.
  for (const char* outside : {"http://", "https://", "//", "<script", "<link", "@import"})
    EXPECT_EQ(page.find(std::string("=\"") + outside), std::string::npos) << outside;
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

// One TChartPng serves all three calls, so a picture kept from an earlier call and handed out
// again after a change would be caught.
TEST(ChartPng, HoldsThePicturesPixelsAndFollowsEveryChange) {
  QImage chart(700, 200, QImage::Format_RGB32);
  chart.fill(Qt::white);
  TChartPng png;
  const QImage first = QImage::fromData(png.Png(chart), "PNG");
  ASSERT_EQ(first.size(), QSize(700, 200));
  EXPECT_EQ(first.pixel(699, 14), qRgb(255, 255, 255));

  // Changes a single pixel in the last column, the smallest change there can be. The cast holds
  // because Format_RGB32 stores one 32-bit QRgb per pixel.
  reinterpret_cast<QRgb*>(chart.scanLine(14))[699] = qRgb(0, 0, 255);
  const QImage second = QImage::fromData(png.Png(chart), "PNG");
  EXPECT_EQ(second.pixel(699, 14), qRgb(0, 0, 255));
  // The decoder may choose another pixel format, and QImage compares formats as well as pixels, so
  // the picture is converted first.
  EXPECT_EQ(second.convertToFormat(QImage::Format_RGB32), chart);
  // With no chart there are no bytes, rather than the last picture again.
  EXPECT_TRUE(png.Png(QImage()).isEmpty());
}

}  // namespace

// ---- Named channels ---------------------------------------------------------

// One metric per quantity, in the base unit: the name each unit gives, and a
// value as logged in that unit as the metric tells it.
TEST(NamedChannels, UnitsGiveAMetricNameAndTheValueInItsBaseUnit) {
  const struct {
    std::string unit, value;
    const char* metric;
    const char* published;
  } cases[] = {
      {"\xC2\xB0" "C", "-22.15", "tavlo_reading_celsius", "-22.15"},
      {"\xB0" "C", "21.4", "tavlo_reading_celsius", "21.4"},
      {"\xB0" "F", "98.6", "tavlo_reading_celsius", "37"},
      {"%", "65.3", "tavlo_reading_ratio", "0.653"},
      {"%RH", "100", "tavlo_reading_ratio", "1"},
      {"hPa", "1013.2", "tavlo_reading_pascals", "101320"},
      {" hPa ", "998", "tavlo_reading_pascals", "99800"},
      {"kPa", "101.325", "tavlo_reading_pascals", "101325"},
      {"bar", "1.5", "tavlo_reading_pascals", "150000"},
      {"mV", "3300", "tavlo_reading_volts", "3.3"},
      {"kW", "2.5", "tavlo_reading_watts", "2500"},
      {"kWh", "1.25", "tavlo_reading_joules", "4500000"},
      {"mA", "-20", "tavlo_reading_amperes", "-0.02"},
      {"cm", "12", "tavlo_reading_meters", "0.12"},
      {"min", "1.5", "tavlo_reading_seconds", "90"},
      {"km/h", "36", "tavlo_reading_meters_per_second", "10"},
      {"W/m\xC2\xB2", "850", "tavlo_reading_watts_per_square_meter", "850"},
      // Base units without a scale prefix.
      {"\xC2\xB5g/m\xC2\xB3", "12.5", "tavlo_reading_grams_per_cubic_meter", "1.25e-05"},
      {"ug/m3", "40", "tavlo_reading_grams_per_cubic_meter", "4e-05"},
      {"\xB5S/cm", "250", "tavlo_reading_siemens_per_meter", "0.025"},
      {"mm/h", "3.6", "tavlo_reading_meters_per_second", "1e-06"},
      {"l/h", "7.2", "tavlo_reading_cubic_meters_per_second", "2e-06"},
      {"m", "2.5", "tavlo_reading_meters", "2.5"},
      {"m\"\\", "2.5", "tavlo_reading_meters", "2.5"},
      {"% RH", "50", "tavlo_reading_ratio", "0.5"},
      {"lx", "300", "tavlo_reading_lux", "300"},
      {"dB", "42.5", "tavlo_reading_decibels", "42.5"},
      {"k\xCE\xA9", "4.7", "tavlo_reading_ohms", "4700"},
      // Units not in the table: their own spelling, the value as logged.
      {"ppm", "412.00", "tavlo_reading_ppm", "412.00"},
      {"NTU", "3", "tavlo_reading_ntu", "3"},
      {"count", "12", "tavlo_reading_counts", "12"},
      {"kWh/d", "7", "tavlo_reading_kwh_per_day", "7"},
      {"", "7", "tavlo_reading", "7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit);
    const TChannelMetric m = ChannelMetrics({{2, c.unit, ""}})[0];
    EXPECT_EQ(m.name, c.metric);
    EXPECT_EQ(m.problem, "");
    TPublishSnapshot s;
    TPublishedReading r;
    r.hasFields = false;
    r.named.push_back({2, "Reading", c.unit, c.value, m.name, m.scale, m.offset});
    s.reading = r;
    const std::string text = MetricsText(s);
    EXPECT_NE(text.find(std::string(c.metric) + "{channel=\"2\",name=\"Reading\"} " + c.published + "\n"),
              std::string::npos)
        << text;
  }
}

TEST(NamedChannels, UnitsOutsideTheTableAreSpelledSafely) {
  const std::pair<std::string, std::string> cases[] = {
      {"%", "percent"},           {"\xC2\xB0" "C", "celsius"},     {"\xB0" "F", "deg_f"},
      {"\xB0", "degrees"},        {"hPa", "hpa"},                  {"m/s", "meter_per_second"},
      {"W/m\xB2", "w_per_m2"},    {"\xC2\xB5g/m\xC2\xB3", "microg_per_m3"},
      {"", ""},                   {" kWh ", "kwh"},                {"a \"b\"\\c", "abc"},
      {"%RH", "percent_rh"},      {"mm/h", "mm_per_hour"},         {"kWh/d", "kwh_per_day"},
      // Words Prometheus's checks refuse, spelled so that they pass.
      {"count", "counts"},        {"total", "totals"},             {"x_info", "x_infos"},
      {"gauge", "gauges"},        {"minutes", "minute"},           {"kilograms", "kilo_grams"},
      {"millikelvin", "milli_kelvin"}, {"MB/s", "megabyte_per_second"}, {"sec", "second"},
      {"fahrenheit", "deg_f"},
  };
  for (const auto& [unit, want] : cases) {
    EXPECT_EQ(MetricUnitSuffix(unit), want) << unit;
    EXPECT_TRUE(want.empty() || IsMetricName("tavlo_reading_" + want)) << unit;
  }
}

// A name chosen with Metric n is taken as it is, with the value as logged;
// a name Prometheus would refuse, or one of Tavlo's own, is said and the
// unit's name used instead; no name ends up with two units.
TEST(NamedChannels, MetricNamesAreCheckedAndNoNameHoldsTwoUnits) {
  // Two outcomes are told apart. A chosen name that is refused costs only that name: the channel
  // falls back to its unit's metric, and the problem starts with "Metric n". A name already held
  // in another unit leaves the later channel without a metric, and the problem starts with "Unit
  // n". With air in hPa on channel 2 and in psi on channel 5, channel 2 keeps it.
  const struct {
    const char* name;
    std::vector<TChannelMetricSpec> specs;
    std::vector<std::string> metrics;
    std::vector<std::string> problems;  // the start of each, "" for none
  } cases[] = {
      {"a chosen name", {{2, "hPa", "air_pressure_hpa"}}, {"air_pressure_hpa"}, {""}},
      {"not a name", {{2, "hPa", "air pressure"}}, {"tavlo_reading_pascals"},
       {"[Channels] Metric 2: \"air pressure\" is not a metric name"}},
      {"a digit first", {{3, "%", "1x"}}, {"tavlo_reading_ratio"}, {"[Channels] Metric 3: \"1x\" is not"}},
      {"a colon", {{3, "%", "a:b"}}, {"tavlo_reading_ratio"}, {"[Channels] Metric 3: \"a:b\" is not"}},
      {"reserved", {{3, "%", "__x"}}, {"tavlo_reading_ratio"}, {"[Channels] Metric 3: \"__x\" is not"}},
      {"one of Tavlo's", {{4, "V", "tavlo_device_up"}}, {"tavlo_reading_volts"},
       {"[Channels] Metric 4: \"tavlo_device_up\" is a name Tavlo gives its own metrics"}},
      {"a process name", {{4, "V", "process_open_fds"}}, {"tavlo_reading_volts"}, {"[Channels] Metric 4: "}},
      {"the same unit twice", {{2, "\xB0" "C", ""}, {3, "\xB0" "C", ""}},
       {"tavlo_reading_celsius", "tavlo_reading_celsius"}, {"", ""}},
      {"two units that are one quantity", {{2, "hPa", ""}, {3, "bar", ""}},
       {"tavlo_reading_pascals", "tavlo_reading_pascals"}, {"", ""}},
      {"a chosen name in two units", {{2, "hPa", "air"}, {5, "psi", "air"}}, {"air", ""},
       {"", "[Channels] Unit 5: channel 5's metric air is an earlier channel's, in another unit"}},
      {"a chosen name that is a unit's", {{2, "ppm", ""}, {3, "%", "tavlo_reading_ppm"}}, {"tavlo_reading_ppm", ""},
       {"", "[Channels] Unit 3: "}},
      // Channel 1's own reading is in degrees Celsius, whatever comes first.
      {"celsius is channel 1's", {{2, "\xB0" "F", "tavlo_reading_celsius"}}, {""}, {"[Channels] Unit 2: "}},
      {"a chosen name in the unit of the name", {{2, "\xB0" "C", "tavlo_reading_celsius"}},
       {"tavlo_reading_celsius"}, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TChannelMetric> got = ChannelMetrics(c.specs);
    // Results are matched to specs by index, so there must be one for each, including channels
    // left without a metric.
    ASSERT_EQ(got.size(), c.specs.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.metrics[i]) << i;
      EXPECT_EQ(got[i].problem.substr(0, c.problems[i].size()), c.problems[i]) << i;
      // The prefix check above passes with any message when none is expected, so this line makes
      // sure that there is none.
      EXPECT_EQ(got[i].problem.empty(), c.problems[i].empty()) << got[i].problem;
    }
  }
  // A chosen name keeps the value as logged.
  const TChannelMetric chosen = ChannelMetrics({{2, "hPa", "air_pressure_hpa"}})[0];
  // Scale 1 and offset 0 leave the number alone, where the unit's own metric would turn hPa into
  // pascals by a factor of 100.
  EXPECT_EQ(chosen.scale, 1);
  EXPECT_EQ(chosen.offset, 0);
}

TEST(NamedChannels, SettingsTextsSavedAsUtf8AreTakenAsTheirCharacters) {
  // The text is judged as a whole. C2 B0 is the degree sign in UTF-8 and shrinks to B0, but one
  // more B0 after it makes the sequence invalid, so all three bytes are kept as Latin-1. The three
  // bytes of a character beyond Latin-1 become a single question mark.
  const std::pair<std::string, std::string> cases[] = {
      {"Humidity", "Humidity"},
      {"\xC2\xB0" "C", "\xB0" "C"},           // UTF-8
      {"\xB0" "C", "\xB0" "C"},               // Latin-1 already
      {"\xE2\x82\xAC", "?"},                  // beyond Latin-1
      {"\xC2\xB0\xB0", "\xC2\xB0\xB0"},       // not UTF-8 as a whole: Latin-1
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(SettingsTextAsLatin1(text), want) << text;
}

// Adds channels 2 and 4 to the common reading. With channel1Named, channel 1 moves from the raw
// channels to the head of the named ones and the fields are switched off; otherwise the first
// named entry is Humidity.
static TPublishSnapshot WithNamedChannels(bool channel1Named) {
  TPublishSnapshot s = WithReading();
  TPublishedReading& r = *s.reading;
  if (channel1Named) {
    r.channels.clear();
    r.hasFields = false;
    r.named.push_back({1, "Temperature", "\xB0" "C", "-22.15"});
  }
  r.named.push_back({2, "Humidity", "%", "65.3"});
  r.named.push_back({4, "Air \"in\"", "hPa", "1013.25"});
  std::vector<TChannelMetricSpec> specs;
  // The specs follow the order of r.named, which lets the loop below copy each result back by
  // index.
  for (const auto& c : r.named) specs.push_back({c.channel, c.unit, ""});
  const std::vector<TChannelMetric> metrics = ChannelMetrics(specs);
  for (size_t i = 0; i < metrics.size(); ++i) {
    r.named[i].metric = metrics[i].name;
    r.named[i].scale = metrics[i].scale;
    r.named[i].offset = metrics[i].offset;
  }
  return s;
}

TEST(NamedChannels, EachIsAValueSeriesBesideChannel1sOwn) {
  const TExposition e = ParseExposition(MetricsText(WithNamedChannels(false)));
  EXPECT_EQ(e.Value("tavlo_reading_celsius", {{"channel", "1"}}), -22.15);
  EXPECT_EQ(e.Value("tavlo_datum", {{"channel", "1"}}), -2215);
  EXPECT_EQ(e.Value("tavlo_reading_ratio", {{"channel", "2"}, {"name", "Humidity"}}), 0.653);
  EXPECT_EQ(e.Value("tavlo_reading_pascals", {{"channel", "4"}, {"name", "Air \"in\""}}), 101325);
  // Counts the samples so that channel 1 or a named channel cannot appear twice under one metric.
  for (const char* name : {"tavlo_reading_celsius", "tavlo_reading_ratio", "tavlo_reading_pascals"})
    EXPECT_EQ(e.Family(name)->samples.size(), 1u) << name;
  EXPECT_EQ(e.Family("tavlo_value"), nullptr);
  EXPECT_EQ(e.Value("tavlo_field_tenths", {{"field", "2"}}), 652);

  // Channel 1 named: its value comes from its reader, and no field is told.
  const TExposition n = ParseExposition(MetricsText(WithNamedChannels(true)));
  // The raw datum and the fields belong to the built-in reading, so neither may remain once
  // channel 1 has a reader of its own.
  EXPECT_EQ(n.Family("tavlo_datum"), nullptr);
  EXPECT_EQ(n.Family("tavlo_field_tenths"), nullptr);
  EXPECT_EQ(n.Value("tavlo_reading_celsius", {{"channel", "1"}, {"name", "Temperature"}}), -22.15);

  // A channel left out of the metrics is still in the JSON and on the page.
  TPublishSnapshot out = WithNamedChannels(false);
  // An empty metric name is what ChannelMetrics gives a channel whose unit clashes with an earlier
  // one.
  out.reading->named[0].metric.clear();
  EXPECT_EQ(ParseExposition(MetricsText(out)).Family("tavlo_reading_ratio"), nullptr);
  EXPECT_NE(ReadingsJson(out).find("\"Humidity\""), std::string::npos);
}

TEST(NamedChannels, JsonAndThePageShowNameValueAndUnit) {
  for (const bool channel1Named : {false, true}) {
    SCOPED_TRACE(channel1Named);
    const TPublishSnapshot s = WithNamedChannels(channel1Named);
    QJsonParseError error;
    const QJsonDocument d = QJsonDocument::fromJson(QByteArray::fromStdString(ReadingsJson(s)), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << ReadingsJson(s);
    const QJsonObject r = d.object()["reading"].toObject();
    const QJsonArray channels = r["channels"].toArray();
    // Three either way, because channel 1 is listed first whether it is built in or named. That is
    // why index 1 is Humidity in both rounds.
    ASSERT_EQ(channels.size(), 3);
    const QJsonObject humidity = channels[1].toObject();
    EXPECT_EQ(humidity["channel"].toInt(), 2);
    EXPECT_EQ(humidity["name"].toString(), "Humidity");
    // The JSON gives the value in the unit as logged, 65.3 %, where the metric holds the ratio
    // 0.653.
    EXPECT_EQ(humidity["value"].toDouble(), 65.3);
    EXPECT_EQ(humidity["unit"].toString(), "%");
    EXPECT_EQ(r.contains("field_tenths"), !channel1Named);
    if (channel1Named) {
      // The snapshot holds the degree sign as the Latin-1 byte B0, and it has to arrive as proper
      // UTF-8 in the JSON.
      EXPECT_EQ(channels[0].toObject()["unit"].toString(), QString::fromUtf8("\xC2\xB0" "C"));
    }

    const std::string page = PageHtml(s);
    EXPECT_NE(page.find("<th>Humidity</th><td class=\"v\">65.3 %</td>"), std::string::npos) << page;
    // Names come from the settings, so the quotes in this one must be escaped on the page.
    EXPECT_NE(page.find("<th>Air &quot;in&quot;</th><td class=\"v\">1013.25 hPa</td>"), std::string::npos);
    // Field rows are shown only while channel 1 is the built-in reading, matching the field_tenths
    // key in the JSON.
    EXPECT_EQ(page.find("Field 1") != std::string::npos, !channel1Named);
  }
}

}  // namespace tavlo::test
