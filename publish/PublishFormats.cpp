/*
 * Turns one snapshot of the program's state into the texts it serves: the Prometheus exposition, a
 * JSON document and an HTML page, plus the chart as PNG bytes. Settings come first: ChannelMetrics
 * picks a metric name, scale and offset for each channel from the unit table, or spells a name out
 * of an unknown unit. MetricsText then gathers the samples of each device into families and writes
 * a family only when all its samples are known, with Converted applying the scale and offset.
 * ReadingsJson and PageHtml show the values as logged and escape device text in their own ways.
 * Only TChartPng keeps anything between calls; the rest work from their arguments alone.
 */
#include "publish/PublishFormats.h"
#include "platform/ShownText.h"

#include <QBuffer>
#include <algorithm>
#include <charconv>
#include <map>
#include <cstdio>
#include <cstring>

#include "text/Visible.h"

namespace tavlo {

namespace {

// Shortest text that reads back as the same double.
std::string Num(double v) {
  // The longest shortest-form double, such as -1.7976931348623157e+308, takes 24 characters, so 32
  // are enough.
  char buf[32];
  // to_chars ignores the locale, so the decimal sign is a point whatever the user's settings. It
  // takes the shorter of the plain and the exponent form: 100000.0 comes out as 1e+05, which both
  // Prometheus and JSON read as a number.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

// With the two overloads, a plain int argument is ambiguous between double and int64_t. That is
// why callers cast ints to int64_t first.
std::string Num(int64_t v) { return std::to_string(v); }

// Divides as double, so the milliseconds survive: 1500 gives "1.5".
std::string Seconds(int64_t ms) { return Num(static_cast<double>(ms) / 1000.0); }

// One metric family: HELP, TYPE, then its samples. A family without samples
// is left out whole, so series that do not exist yet are absent, not zero.
class TExposition {
public:
  // Both parts are finished text: the labels are escaped already and stand without braces, and the
  // value is printed, so integers and doubles can share one list.
  struct TSample {
    std::string labels;  // `a="x",b="y"` or empty
    std::string value;
  };
  // Call it once per name, with all the samples of that name, because the format wants a family's
  // lines together under one HELP and TYPE. The name, help and value go out as they are, so the
  // help text must hold no line break.
  void Family(const char* name, const char* type, const char* help, const std::vector<TSample>& samples) {
    if (samples.empty()) return;
    text_ += std::string("# HELP ") + name + " " + help + "\n";
    text_ += std::string("# TYPE ") + name + " " + type + "\n";
    for (const auto& s : samples) {
      text_ += name;
      if (!s.labels.empty()) text_ += "{" + s.labels + "}";
      text_ += " " + s.value + "\n";
    }
  }
  // Buckets as the exposition wants them: counted up to each bound, the
  // last one "+Inf" and equal to the count.
  // Each series's labels come before its "le".
  void Histogram(const char* name, const char* help,
                 const std::vector<std::pair<std::string, TFetchDurations>>& series) {
    // Unlike Family, this writes the two header lines even for an empty list; MetricsText passes
    // at least the first device's series.
    text_ += std::string("# HELP ") + name + " " + help + "\n";
    text_ += std::string("# TYPE ") + name + " histogram\n";
    for (const auto& [labels, d] : series) {
      // The bucket lines need the series labels followed by a comma, since "le" comes next. The
      // sum and count lines need them in braces of their own, or no braces at all when there are
      // no labels.
      const std::string before = labels.empty() ? std::string() : labels + ",";
      const std::string own = labels.empty() ? std::string() : "{" + labels + "}";
      // A running total for one series, begun afresh for the next: counts of 2, 3 and 1 are
      // written as 2, 5 and 6.
      int64_t upTo = 0;
      for (size_t i = 0; i < d.counts.size(); ++i) {
        upTo += d.counts[i];
        // This relies on counts holding one slot more than there are bounds. The extra slot takes
        // the durations above the last bound and becomes the "+Inf" line, which the format
        // requires.
        const std::string le = i < KFetchDurationBounds.size() ? Num(KFetchDurationBounds[i]) : "+Inf";
        text_ += std::string(name) + "_bucket{" + before + "le=\"" + le + "\"} " + Num(upTo) + "\n";
      }
      text_ += std::string(name) + "_sum" + own + " " + Num(d.sumSeconds) + "\n";
      text_ += std::string(name) + "_count" + own + " " + Num(d.count) + "\n";
    }
  }
  // A reference that can be written to, so that MetricsText can move the finished text out instead
  // of copying it.
  std::string& Text() { return text_; }

private:
  std::string text_;
};

// Only the value is escaped; the name must be a valid label name already, which the literals
// passed here are.
std::string Label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

}  // namespace

// Data type code 1 holds hundredths of a degree, so a datum of 2150 is 21.5 celsius. For other
// codes there is no value: the metrics then carry only the raw datum, the JSON leaves out value
// and unit, and the page shows the bare datum.
std::optional<TUnitValue> ValueInUnit(const TPublishedChannel& c) {
  if (c.dataTypeCode == 1) return TUnitValue{c.datum / 100.0, "celsius"};
  return std::nullopt;
}

// Turns UTF-8 text into one byte per character. It is all or nothing: at the first byte that does
// not fit UTF-8 the input comes back unchanged, as text that is taken to be Latin-1 already.
// Characters above 0xFF become "?".
std::string SettingsTextAsLatin1(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because a plain char may be negative from 0x80 up and the range tests below would
    // then fail.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // The length of the sequence a lead byte starts, and its value bits.
    const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // A stray continuation byte, an impossible lead byte or a sequence cut off by the end of the
    // text all mean that this is not UTF-8. The degree sign as the single Latin-1 byte 0xB0 ends
    // up here, so "\xB0" "C" passes through untouched. The length test also keeps the inner loop
    // inside the text.
    if (n == 0 || i + n > text.size()) return text;
    // Strips the length marker from the lead byte. For the micro sign, 0xC2 0xB5, n is 2 and the
    // mask 0x1F, which leaves 2; the next byte adds its six bits 0x35, and 2 << 6 | 0x35 is 0xB5.
    uint32_t cp = c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      const unsigned char t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return text;
      cp = cp << 6 | (t & 0x3F);
    }
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    // Skips the continuation bytes; the loop's own step passes the lead byte.
    i += n - 1;
  }
  return out;
}

namespace {

// What Prometheus's own checker (promtool check metrics) says of names,
// as far as a name made here could meet it.
//
// Abbreviated units it refuses as words of a name, and what they stand for.
const std::pair<const char*, const char*> KAbbreviations[] = {
    {"s", "second"},   {"sec", "second"},      {"ms", "millisecond"}, {"us", "microsecond"}, {"ns", "nanosecond"},
    {"b", "byte"},     {"kb", "kilobyte"},     {"mb", "megabyte"},    {"gb", "gigabyte"},    {"tb", "terabyte"},
    {"pb", "petabyte"}, {"m", "meter"},        {"h", "hour"},         {"d", "day"},
};
// Units it knows, and their base units: a name must use the base.
const std::pair<const char*, const char*> KPromUnits[] = {
    {"amperes", "amperes"},   {"bytes", "bytes"},     {"celsius", "celsius"}, {"grams", "grams"},
    {"joules", "joules"},     {"kelvin", "kelvin"},   {"meters", "meters"},   {"metres", "metres"},
    {"seconds", "seconds"},   {"volts", "volts"},     {"minutes", "seconds"}, {"hours", "seconds"},
    {"days", "seconds"},      {"weeks", "seconds"},   {"kelvins", "kelvin"},  {"fahrenheit", "celsius"},
    {"rankine", "celsius"},   {"inches", "meters"},   {"yards", "meters"},    {"miles", "meters"},
    {"bits", "bytes"},        {"calories", "joules"}, {"pounds", "grams"},    {"ounces", "grams"},
};
const char* const KPromPrefixes[] = {"pico", "nano", "micro", "milli", "centi", "deci", "deca", "hecto", "kilo",
                                     "kibi", "mega", "mibi", "giga", "gibi", "tera", "tebi", "peta", "pebi"};
// A unit word it takes for another's, spelled so that it does not.
const std::pair<const char*, const char*> KUnitWordsAsSpelled[] = {
    {"minutes", "minute"}, {"hours", "hour"},   {"days", "day"},     {"weeks", "week"},
    {"kelvins", "kelvin"}, {"fahrenheit", "deg_f"}, {"rankine", "deg_r"}, {"inches", "inch"},
    {"yards", "yard"},     {"miles", "mile"},   {"bits", "bit"},     {"calories", "calorie"},
    {"pounds", "pound"},   {"ounces", "ounce"},
};
// Endings kept for histograms, summaries, counters and OpenMetrics' own.
const char* const KReservedEndings[] = {"count", "sum", "bucket", "total", "created", "info"};

// Changes ASCII letters only, whatever the locale, so 8-bit characters stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Matches whole words in lower case only. The singular "second" is not in the list and therefore
// counts as no unit, which CheckableSuffix relies on.
const char* PromBase(std::string_view word) {
  for (const auto& [unit, base] : KPromUnits)
    if (word == unit) return base;
  return nullptr;
}

// A word of a name as the checker reads it: the unit it is, its base, or
// nothing when it is no unit.
std::pair<const char*, std::string> PromUnitOf(std::string_view word) {
  // The result is the base unit and the scale prefix that was found, empty when the word is a unit
  // as it stands. "kilobytes" gives "bytes" and "kilo"; a null base means no unit.
  if (const char* base = PromBase(word)) return {base, std::string()};
  // A prefix counts only when a known unit follows it. "decibels" begins with "deci", but "bels"
  // is no unit, so the word is left alone.
  for (const char* prefix : KPromPrefixes)
    if (word.starts_with(prefix))
      if (const char* base = PromBase(word.substr(std::strlen(prefix)))) return {base, prefix};
  return {nullptr, std::string()};
}

// Splits at each underscore and keeps empty words: "a__b" gives "a", "" and "b", and an empty name
// gives one empty word. The result therefore holds at least one word, and back() on it is valid.
std::vector<std::string> Words(const std::string& name) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t end = name.find('_', at);
    // When no underscore is left, end is npos and the length is far too large; substr cuts it at
    // the end of the text.
    out.push_back(name.substr(at, end - at));
    if (end == std::string::npos) return out;
    at = end + 1;
  }
}

// A unit's words made into words the checker takes: abbreviations spelled
// out ("m_per_s" gives "meter_per_second"), units it knows in another base
// spelled in the singular, a scale prefix set apart from its unit.
std::string CheckableSuffix(const std::string& suffix) {
  if (suffix.empty()) return suffix;
  std::string out;
  for (std::string word : Words(suffix)) {
    // The spelled-out words are not abbreviations themselves, so going on through the list after a
    // match changes nothing more.
    for (const auto& [abbreviation, spelled] : KAbbreviations)
      if (word == abbreviation) word = spelled;
    const auto [base, prefix] = PromUnitOf(word);
    if (base) {
      // "kilobits" has the base "bytes" and the prefix "kilo". The rest, "bits", is not the base,
      // so it becomes "bit", and the word ends as "kilo_bit", in which the checker finds no unit.
      // "kilobytes" only has its prefix set apart, as "kilo_bytes".
      std::string unit = word.substr(prefix.size());
      if (unit != base)
        for (const auto& [plural, spelled] : KUnitWordsAsSpelled)
          if (unit == plural) unit = spelled;
      word = prefix.empty() ? unit : prefix + "_" + unit;
    }
    // MetricNameProblem refuses the word "gauge" after the first word of a name, and a suffix
    // always comes after the first.
    if (word == "gauge") word = "gauges";
    out += (out.empty() ? "" : "_") + word;
  }
  // Without an underscore rfind gives npos, and npos + 1 wraps to 0, so a single word is its own
  // last word.
  const std::string last = out.substr(out.rfind('_') + 1);
  // Compares with the copy taken before the change, so at most one "s" is added: "count" becomes
  // "counts".
  for (const char* ending : KReservedEndings)
    if (last == ending) out += "s";
  return out;
}

// A unit as it is looked up and spelled: blanks, quotes and backslashes say
// nothing of it ("% RH" is "%RH", m"\ is m).
std::string UnitKey(const std::string& unit) {
  // The ohm has no Latin-1 character: its two UTF-8 spellings as a word.
  std::string text = unit;
  // Must come before the Latin-1 step, which would turn both characters into "?". With the word
  // put in, a kilo-ohm sign pair becomes "kohm", a row of the table.
  for (const char* ohm : {"\xCE\xA9", "\xE2\x84\xA6"})
    for (size_t at; (at = text.find(ohm)) != std::string::npos;) text.replace(at, std::strlen(ohm), "ohm");
  std::string out;
  // Upper and lower case stay apart here, because units differ by it: "mS/cm" is not "ms/cm".
  for (char c : SettingsTextAsLatin1(text))
    if (c != ' ' && c != '\t' && c != '"' && c != '\'' && c != '`' && c != '\\') out += c;
  return out;
}

}  // namespace

// An empty result means the name passes. Otherwise the text is a phrase without its subject, which
// ChannelMetrics puts after the quoted name. The first problem found is the one told.
std::string MetricNameProblem(const std::string& name) {
  // Done on the name as written, since the steps below work on a lower-case copy in which the
  // change of case is gone. Only a small letter directly before a capital counts, so "Temp_C"
  // passes this test.
  for (size_t i = 1; i < name.size(); ++i)
    if (name[i - 1] >= 'a' && name[i - 1] <= 'z' && name[i] >= 'A' && name[i] <= 'Z')
      return "is written in camelCase, not snake_case";
  // In lower case, so that "Size_KB" is caught by its word "kb" as well.
  const std::vector<std::string> words = Words(Lower(name));
  for (const std::string& word : words) {
    for (const auto& [abbreviation, spelled] : KAbbreviations)
      if (word == abbreviation) return "holds the abbreviated unit \"" + word + "\"";
    // A base unit without a prefix passes, as "seconds" does. "minutes" is refused for "seconds",
    // and "kilobytes" for "bytes", because the word as a whole differs from its base.
    if (const auto [base, prefix] = PromUnitOf(word); base && word != base)
      return "holds the unit \"" + word + "\", not its base unit \"" + base + "\"";
  }
  // The ending matters only after an underscore, so a name that is just "total" passes.
  if (words.size() > 1)
    for (const char* ending : KReservedEndings)
      if (words.back() == ending) return std::string("ends in \"_") + ending + "\", which Prometheus keeps for its own";
  // Starts at the second word: a name may begin with "gauge".
  for (size_t i = 1; i < words.size(); ++i)
    if (words[i] == "gauge") return "holds its type, \"gauge\"";
  return std::string();
}

// Spells a unit as the tail of a metric name, for units without a row in the table. "kg/s" is
// built as "kg", "_per_" and "s", and CheckableSuffix turns "kg_per_s" into "kg_per_second". A
// unit of signs alone, such as "#", gives an empty suffix.
std::string MetricUnitSuffix(const std::string& unit) {
  const std::string u = UnitKey(unit);
  std::string out;
  // Sets a whole word off by one underscore on each side. An underscore already there is not
  // doubled, and the ones left at the end are trimmed after the loop.
  const auto word = [&out](const char* w) {
    if (!out.empty() && out.back() != '_') out += '_';
    out += w;
    out += '_';
  };
  for (size_t i = 0; i < u.size(); ++i) {
    // Unsigned, or the comparisons with 0xB0 and the other 8-bit characters could not hold where
    // char is signed.
    const unsigned char c = static_cast<unsigned char>(u[i]);
    const char next = i + 1 < u.size() ? u[i + 1] : '\0';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == 0xB0 && (next == 'C' || next == 'F')) {  // degree sign
      word(next == 'C' ? "celsius" : "fahrenheit");
      // The letter belongs to the degree sign and is used up with it; otherwise "celsius_" would
      // be followed by a stray "c".
      ++i;
    } else if (c == 0xB0) {
      word("degrees");
    } else if (c == 0xB5) {  // micro sign
      // No underscore follows, so the prefix joins the letters after it: a microvolt is spelled
      // "microv".
      if (!out.empty() && out.back() != '_') out += '_';
      out += "micro";
    } else if (c == 0xB2 || c == 0xB3) {  // superscript two and three
      out += c == 0xB2 ? '2' : '3';
    } else if (c == '%') {
      word("percent");
    } else if (c == '/') {
      word("per");
    } else if (!out.empty() && out.back() != '_') {
      // Other characters act as a separator, never at the start and never doubled, which keeps the
      // suffix within letters, digits and single underscores.
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return CheckableSuffix(out);
}

namespace {

// Units as people write them on devices (Latin-1, without blanks or quotes),
// and their base unit: Prometheus's own where it names one, SI otherwise. No
// name carries a scale prefix: µg/m³ is published in g/m³.
const struct {
  // Compared byte for byte with a UnitKey, so a new row must be in Latin-1, without blanks, quotes
  // or backslashes. Where a letter from A to F follows a hex escape, the literal is split, as in
  // "\xB0" "C"; otherwise the compiler would read the letter as part of the escape.
  const char* unit;
  const char* suffix;
  // The published value is the logged one times scale, plus offset. 212 degrees Fahrenheit is 212
  // * 5/9 - 160/9 = 100 celsius. For mS/cm the scale is 0.1, as a thousandth of a siemens over a
  // hundredth of a meter.
  double scale, offset;
} KUnitTable[] = {
      {"\xB0" "C", "celsius", 1, 0},
      {"\xB0" "F", "celsius", 5.0 / 9.0, -160.0 / 9.0},
      {"K", "kelvin", 1, 0},
      {"%", "ratio", 0.01, 0},
      {"%RH", "ratio", 0.01, 0},
      {"%rH", "ratio", 0.01, 0},
      {"Pa", "pascals", 1, 0},
      {"hPa", "pascals", 100, 0},
      {"kPa", "pascals", 1000, 0},
      {"MPa", "pascals", 1e6, 0},
      {"mbar", "pascals", 100, 0},
      {"bar", "pascals", 1e5, 0},
      {"psi", "pascals", 6894.757293168361, 0},
      {"mmHg", "pascals", 133.322387415, 0},
      {"inHg", "pascals", 3386.389, 0},
      {"V", "volts", 1, 0},
      {"mV", "volts", 1e-3, 0},
      {"kV", "volts", 1e3, 0},
      {"A", "amperes", 1, 0},
      {"mA", "amperes", 1e-3, 0},
      {"W", "watts", 1, 0},
      {"mW", "watts", 1e-3, 0},
      {"kW", "watts", 1e3, 0},
      {"VA", "volt_amperes", 1, 0},
      {"kVA", "volt_amperes", 1e3, 0},
      {"J", "joules", 1, 0},
      {"kJ", "joules", 1e3, 0},
      {"Wh", "joules", 3600, 0},
      {"kWh", "joules", 3.6e6, 0},
      {"MWh", "joules", 3.6e9, 0},
      {"Ah", "coulombs", 3600, 0},
      {"mAh", "coulombs", 3.6, 0},
      {"m", "meters", 1, 0},
      {"mm", "meters", 1e-3, 0},
      {"cm", "meters", 1e-2, 0},
      {"km", "meters", 1e3, 0},
      {"\xB5m", "meters", 1e-6, 0},
      {"um", "meters", 1e-6, 0},
      {"s", "seconds", 1, 0},
      {"ms", "seconds", 1e-3, 0},
      {"\xB5s", "seconds", 1e-6, 0},
      {"us", "seconds", 1e-6, 0},
      {"min", "seconds", 60, 0},
      {"h", "seconds", 3600, 0},
      {"d", "seconds", 86400, 0},
      {"g", "grams", 1, 0},
      {"mg", "grams", 1e-3, 0},
      {"kg", "grams", 1e3, 0},
      {"B", "bytes", 1, 0},
      {"kB", "bytes", 1e3, 0},
      {"MB", "bytes", 1e6, 0},
      {"GB", "bytes", 1e9, 0},
      {"Hz", "hertz", 1, 0},
      {"kHz", "hertz", 1e3, 0},
      {"rpm", "hertz", 1 / 60.0, 0},
      {"m/s", "meters_per_second", 1, 0},
      {"m/s\xB2", "meters_per_second_squared", 1, 0},
      {"m/s2", "meters_per_second_squared", 1, 0},
      {"ohm", "ohms", 1, 0},
      {"kohm", "ohms", 1e3, 0},
      {"Mohm", "ohms", 1e6, 0},
      {"km/h", "meters_per_second", 1 / 3.6, 0},
      {"mm/h", "meters_per_second", 1e-3 / 3600, 0},
      {"lx", "lux", 1, 0},
      {"dB", "decibels", 1, 0},
      {"W/m\xB2", "watts_per_square_meter", 1, 0},
      {"W/m2", "watts_per_square_meter", 1, 0},
      {"\xB5g/m\xB3", "grams_per_cubic_meter", 1e-6, 0},
      {"ug/m3", "grams_per_cubic_meter", 1e-6, 0},
      {"\xB5g/m3", "grams_per_cubic_meter", 1e-6, 0},
      {"mg/m\xB3", "grams_per_cubic_meter", 1e-3, 0},
      {"mg/m3", "grams_per_cubic_meter", 1e-3, 0},
      {"g/m\xB3", "grams_per_cubic_meter", 1, 0},
      {"g/m3", "grams_per_cubic_meter", 1, 0},
      {"S/m", "siemens_per_meter", 1, 0},
      {"mS/cm", "siemens_per_meter", 0.1, 0},
      {"\xB5S/cm", "siemens_per_meter", 1e-4, 0},
      {"uS/cm", "siemens_per_meter", 1e-4, 0},
      {"m\xB3", "cubic_meters", 1, 0},
      {"m3", "cubic_meters", 1, 0},
      {"l", "cubic_meters", 1e-3, 0},
      {"L", "cubic_meters", 1e-3, 0},
      {"m\xB3/h", "cubic_meters_per_second", 1 / 3600.0, 0},
      {"m3/h", "cubic_meters_per_second", 1 / 3600.0, 0},
      {"l/min", "cubic_meters_per_second", 1e-3 / 60, 0},
      {"l/h", "cubic_meters_per_second", 1e-3 / 3600, 0},
      {"\xB0", "degrees", 1, 0},
};

}  // namespace

// Gives the units in table order and in Latin-1 bytes, so a caller that needs UTF-8 has to convert
// those with 8-bit characters.
std::vector<std::string> KnownMetricUnits() {
  std::vector<std::string> out;
  for (const auto& row : KUnitTable) out.push_back(row.unit);
  return out;
}

// The known flag tells a unit with a row from one that was only spelled out, and ChannelMetrics
// needs it to decide whether two channels may share a name.
TMetricUnit MetricUnitFor(const std::string& unit) {
  const std::string u = UnitKey(unit);
  for (const auto& row : KUnitTable)
    if (u == row.unit) return {row.suffix, row.scale, row.offset, true};
  // An unknown unit keeps its values unconverted, with scale 1 and offset 0. An empty unit also
  // comes this way and gives an empty suffix.
  return {MetricUnitSuffix(u), 1, 0, false};
}

// Stricter than Prometheus, which also allows colons in metric names. Names beginning with two
// underscores are refused too.
bool IsMetricName(const std::string& name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Gives one entry per spec, in the same order. An empty name means the channel is left out of the
// metrics; a problem text alone means it is published under its derived name instead of the chosen
// one. The order of the specs matters, since the first channel to take a name fixes its unit.
std::vector<TChannelMetric> ChannelMetrics(const std::vector<TChannelMetricSpec>& specs) {
  std::vector<TChannelMetric> out;
  // Each name taken so far, and the unit its values are in.
  // Channel 1's own reading, by its data type code, is in degrees Celsius.
  std::vector<std::pair<std::string, std::string>> taken{{"tavlo_reading_celsius", "=celsius"}};
  for (const TChannelMetricSpec& spec : specs) {
    const std::string n = std::to_string(spec.channel);
    const TMetricUnit unit = MetricUnitFor(spec.unit);
    // hPa gives "tavlo_reading_pascals" with scale 100, and a channel without a unit gives plain
    // "tavlo_reading".
    const std::string derived = "tavlo_reading" + (unit.suffix.empty() ? "" : "_" + unit.suffix);
    // The derived name is the starting point and stays in force when the chosen name fails one of
    // the checks below.
    TChannelMetric m{derived, unit.scale, unit.offset, ""};
    // The values of a derived name are in its suffix's unit, or, for a unit
    // not in the table, in that unit as written (two such units may share a
    // spelling); a chosen name keeps the value as logged, in the unit as
    // written.
    std::string valuesIn = unit.known ? "=" + unit.suffix : "'" + UnitKey(spec.unit);
    const auto instead = [&] { return "; channel " + n + " is published as " + derived; };
    if (!spec.metric.empty()) {
      const std::string key = "[Channels] Metric " + n + ": ";
      const std::string quoted = "\"" + SettingsTextAsLatin1(spec.metric) + "\"";
      // The tests run from form to meaning, and only the first failure is told, so the later ones
      // can take the name's characters as valid.
      if (!IsMetricName(spec.metric)) {
        m.problem = key + quoted +
                    " is not a metric name (letters, digits and \"_\", not beginning with a digit or \"__\")" +
                    instead();
      } else if ((spec.metric.starts_with("tavlo_") && !spec.metric.starts_with("tavlo_reading")) ||
                 spec.metric.starts_with("process_")) {
        // Such a name could meet a family that MetricsText writes itself, and a family may stand
        // only once in the text. Names beginning "tavlo_reading" are let through, as they join the
        // channels' readings.
        m.problem = key + quoted + " is a name Tavlo gives its own metrics" + instead();
      } else if (const std::string lint = MetricNameProblem(spec.metric); !lint.empty()) {
        m.problem = key + quoted + " " + lint + ", which Prometheus's checks refuse" + instead();
      } else {
        m = {spec.metric, 1, 0, ""};
        // A chosen name on a base unit, such as V, counts as holding volts and may share with a
        // derived "tavlo_reading_volts". One on hPa is marked as hPa, since its values are not
        // converted. The marks "=" and "'" keep a suffix and a unit as written from comparing
        // equal.
        valuesIn = unit.known && unit.scale == 1 && unit.offset == 0 ? "=" + unit.suffix : "'" + UnitKey(spec.unit);
      }
    }
    // Channels in the same unit may share a name, because the channel label tells their samples
    // apart.
    const auto same = std::find_if(taken.begin(), taken.end(), [&](const auto& t) { return t.first == m.name; });
    if (same == taken.end()) {
      taken.emplace_back(m.name, valuesIn);
    } else if (same->second != valuesIn) {
      const std::string why = "channel " + n + "'s metric " + m.name +
                              " is an earlier channel's, in another unit; channel " + n +
                              " is left out of the metrics (a Metric " + n + " name of its own publishes it)";
      // If the chosen name was refused already, the clash is that of the derived name, and both
      // facts go into one message.
      m.problem = m.problem.empty() ? "[Channels] Unit " + n + ": " + why : m.problem + ", but " + why;
      // AddDevice passes over channels whose metric is empty.
      m.name.clear();
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Takes Latin-1 and encodes each byte from 0x80 up on its own: 0xB0 becomes 0xC2 0xB0. The
// backslash, the quote and the line break are the three characters the format wants escaped inside
// a label value.
std::string EscapeLabelValue(const std::string& text) {
  std::string out;
  for (unsigned char ch : text) {
    if (ch == '\\') out += "\\\\";
    else if (ch == '"') out += "\\\"";
    else if (ch == '\n') out += "\\n";
    // The format is UTF-8; 8-bit texts are taken as Latin-1.
    else if (ch >= 0x80) out += static_cast<char>(0xC0 | (ch >> 6)), out += static_cast<char>(0x80 | (ch & 0x3F));
    else out += static_cast<char>(ch);
  }
  return out;
}

namespace {

// The number as logged, in its metric's unit: unchanged when nothing is to
// be done, so every digit the device gave stays; else 15 significant digits,
// which keeps 1013.2 hPa at 101320 Pa rather than 101320.00000000001.
std::string Converted(const TPublishedNamedChannel& c) {
  // An exact comparison works, because unconverted channels carry the literal 1 and 0, not
  // computed values.
  if (c.scale == 1 && c.offset == 0) return c.value;
  double v = 0;
  const auto [end, ec] = std::from_chars(c.value.data(), c.value.data() + c.value.size(), v);
  // NaN is a sample value Prometheus accepts, so text that is no number does not spoil the rest of
  // the exposition.
  if (ec != std::errc()) return "NaN";
  char buf[40];
  const auto [out, oc] = std::to_chars(buf, buf + sizeof buf, v * c.scale + c.offset, std::chars_format::general, 15);
  return oc == std::errc() ? std::string(buf, out) : std::string("NaN");
}

}  // namespace

namespace {
// The families that are told per device, gathered over every device before
// any is written: a family is written once, with all of its samples.
struct TDeviceFamilies {
  std::vector<TExposition::TSample> datum, fields, stamp, up, fetches, failures, logged, pending, lost, info,
      active, raised;
  // The channels' readings by metric, in the order the names first come.
  std::vector<std::pair<std::string, std::vector<TExposition::TSample>>> readings;
  std::vector<std::pair<std::string, TFetchDurations>> durations;
};

// `dev` is the device's label, or empty when the program watches one device.
std::string With(const std::string& dev, const std::string& labels) {
  // The device label comes first, as in device="a",channel="2", and no stray comma appears when
  // either part is empty.
  if (dev.empty()) return labels;
  return labels.empty() ? dev : dev + "," + labels;
}

// Appends one device's samples to the lists and writes no text, so the order of the calls sets the
// order of the samples within each family.
void AddDevice(TDeviceFamilies& f, const std::string& dev, const TPublishedDevice& d) {
  const auto reading = [&f](const std::string& metric, TExposition::TSample sample) {
    // Looks the family up by name, so the same metric from several channels or devices lands in
    // one list. A second entry of the same name would give the family two headers.
    auto it = std::find_if(f.readings.begin(), f.readings.end(), [&](const auto& r) { return r.first == metric; });
    if (it == f.readings.end()) it = f.readings.insert(f.readings.end(), {metric, {}});
    it->second.push_back(std::move(sample));
  };
  if (d.reading) {
    for (const auto& c : d.reading->channels) {
      const std::string ch = With(dev, Label("channel", std::to_string(c.channel)));
      f.datum.push_back({ch, Num(static_cast<int64_t>(c.datum))});
      // For a temperature this builds "tavlo_reading_celsius", the name ChannelMetrics holds as
      // taken from the start, so named channels in celsius join the same family.
      if (auto v = ValueInUnit(c)) reading(std::string("tavlo_reading_") + v->unit, {ch, Num(v->value)});
    }
    for (const auto& c : d.reading->named)
      if (!c.metric.empty())
        reading(c.metric,
                {With(dev, Label("channel", std::to_string(c.channel)) + "," + Label("name", c.name)), Converted(c)});
    if (d.reading->hasFields) {
      f.fields.push_back({With(dev, Label("field", "1")), Num(static_cast<int64_t>(d.reading->fieldTenths1))});
      f.fields.push_back({With(dev, Label("field", "2")), Num(static_cast<int64_t>(d.reading->fieldTenths2))});
    }
    f.stamp.push_back({dev, Seconds(d.reading->msSinceEpoch)});
  } else {
    // There from the start, so that "time() - stamp > 600" fires for a
    // device that never answered.
    f.stamp.push_back({dev, "0"});
  }
  f.up.push_back({dev, d.up ? "1" : "0"});
  f.fetches.push_back({dev, Num(d.fetches)});
  // Reasons that have not occurred are written too, with 0, so their series exist before the first
  // failure. The enum value itself is the index into failuresByReason.
  for (TFetchFailure r : KFetchFailures)
    f.failures.push_back(
        {With(dev, Label("reason", FetchFailureName(r))), Num(d.failuresByReason[static_cast<size_t>(r)])});
  f.durations.emplace_back(dev, d.fetchDurations);
  f.logged.push_back({dev, Num(d.recordsLogged)});
  f.pending.push_back({dev, Num(d.recordsPending)});
  f.lost.push_back({dev, Num(d.recordsLost)});
  // Not a finished sample: the value slot carries the plain address, which MetricsText later turns
  // into a label beside the version.
  f.info.push_back({dev, d.watchedUrl});
  // Alerts that are not raised are written as 0. A negative channel means the alert belongs to no
  // single channel, and the label is then left out.
  for (const TPublishedAlert& a : d.alerts)
    f.active.push_back(
        {With(dev, Label("alert", a.kind) + (a.channel < 0 ? "" : "," + Label("channel", std::to_string(a.channel)))),
         a.active ? "1" : "0"});
  // A device without alerts gets no count of raised ones, so its series is absent rather than 0.
  if (!d.alerts.empty()) f.raised.push_back({dev, Num(d.alertsRaised)});
}
}  // namespace

// Brings the snapshot's own fields into the form of a listed device, so AddDevice treats the first
// device like the others. A field added to TPublishedDevice must be copied here as well, or the
// first device would publish its default value.
TPublishedDevice MainDeviceOf(const TPublishSnapshot& s) {
  TPublishedDevice d;
  d.name = KMainDeviceName;
  d.reading = s.reading;
  d.up = s.deviceUp;
  d.fetches = s.fetches;
  d.fetchFailures = s.fetchFailures;
  d.recordsLogged = s.recordsLogged;
  d.recordsPending = s.recordsPending;
  d.recordsLost = s.recordsLost;
  d.failuresByReason = s.failuresByReason;
  d.fetchDurations = s.fetchDurations;
  d.watchedUrl = s.watchedUrl;
  d.alerts = s.alerts;
  d.alertsRaised = s.alertsRaised;
  return d;
}

// Works in two passes, first gathering over the devices and then writing, because a family's
// samples must stand together while the data comes device by device.
std::string MetricsText(const TPublishSnapshot& s) {
  TExposition e;
  TDeviceFamilies f;
  // With devices of the devices/ folder every device's series names it; the
  // first device alone keeps the series it always had.
  if (s.deviceMetrics.empty()) {
    AddDevice(f, std::string(), MainDeviceOf(s));
  } else {
    AddDevice(f, Label("device", KMainDeviceName), MainDeviceOf(s));
    for (const TPublishedDevice& d : s.deviceMetrics) AddDevice(f, Label("device", d.name), d);
  }
  e.Family("tavlo_datum", "gauge", "Latest logged datum of the channel, as the data log holds it.", f.datum);
  for (const auto& [metric, samples] : f.readings) {
    // 14 is the length of "tavlo_reading_": "tavlo_reading_celsius" leaves "celsius" for the help
    // text. Plain "tavlo_reading" leaves nothing, and the help then names no unit.
    const std::string unit = metric.starts_with("tavlo_reading_") ? metric.substr(14) : std::string();
    const std::string help = metric.starts_with("tavlo_reading")
                                 ? "Latest reading of the channel" + (unit.empty() ? "" : ", in " + unit) + "."
                                 : std::string("Latest reading of the channel, as logged (its Metric key).");
    e.Family(metric.c_str(), "gauge", help.c_str(), samples);
  }
  e.Family("tavlo_field_tenths", "gauge", "Converted fields of the last collected page, in tenths.", f.fields);
  e.Family("tavlo_last_reading_timestamp_seconds", "gauge",
           "Time of the last good fetch, in seconds since 1970-01-01 UTC; 0 before the first.", f.stamp);
  e.Family("tavlo_device_up", "gauge", "1 when the last fetch that was due gave a whole page, else 0.", f.up);
  // Cycles, like the errors and refused connections below, are counted for the whole program, so
  // they carry no device label even when there are several devices.
  e.Family("tavlo_cycles_total", "counter", "Polling cycles completed.", {{"", Num(s.cycles)}});
  e.Family("tavlo_fetches_total", "counter", "Fetches of the watched page tried.", f.fetches);
  e.Family("tavlo_fetch_failures_total", "counter",
           "Fetches of the watched page that failed, by reason; decode: a whole page that gave no reading.",
           f.failures);
  e.Histogram("tavlo_fetch_duration_seconds", "Time each request to the device took, failed ones included.",
              f.durations);
  e.Family("tavlo_records_logged_total", "counter", "Record lines written to the data log.", f.logged);
  e.Family("tavlo_records_pending", "gauge", "Record lines not yet in the data log.", f.pending);
  e.Family("tavlo_records_lost_total", "counter",
           "Record lines lost: neither the data log nor its journal could take them.", f.lost);
  e.Family("tavlo_errors_total", "counter", "Errors reported to the user.", {{"", Num(s.errors)}});
  e.Family("tavlo_publish_connections_refused_total", "counter",
           "Connections to these endpoints refused, or dropped to make room for newer ones.",
           {{"", Num(s.publishConnectionsRefused)}});
  // Without MQTT data in the snapshot these families are absent, which keeps "not in use" apart
  // from "not connected".
  if (s.mqtt) {
    e.Family("tavlo_mqtt_connected", "gauge", "1 while Tavlo is signed in at its MQTT broker, else 0.",
             {{"", s.mqtt->connected ? "1" : "0"}});
    e.Family("tavlo_mqtt_messages_sent_total", "counter", "Messages the MQTT broker acknowledged.",
             {{"", Num(s.mqtt->sent)}});
    e.Family("tavlo_mqtt_messages_dropped_total", "counter",
             "Readings dropped from the full queue of messages waiting for the MQTT broker.",
             {{"", Num(s.mqtt->dropped)}});
    e.Family("tavlo_mqtt_queue_messages", "gauge",
             "Messages waiting for the MQTT broker or for its acknowledgement.", {{"", Num(s.mqtt->queued)}});
  }
  std::vector<TExposition::TSample> info;
  // Here the address from the value slot becomes the url label, and the value becomes the constant
  // 1.
  for (const auto& i : f.info) info.push_back({With(i.labels, Label("url", i.value) + "," + Label("version", s.version)), "1"});
  e.Family("tavlo_info", "gauge", "The watched page (without a password) and the running build; always 1.", info);
  // One series without a device label, however many devices there are.
  e.Family("tavlo_build_info", "gauge", "The running build; always 1.", {{Label("version", s.version), "1"}});
  if (s.process) {
    const TProcessFacts& p = *s.process;
    e.Family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
             {{"", Num(p.cpuSeconds)}});
    e.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
             {{"", Num(p.residentBytes)}});
    e.Family("process_open_fds", "gauge", "Number of open file descriptors.", {{"", Num(p.openFds)}});
    // A limit of 0 would read as no descriptors allowed, so the family is left out when there is
    // no positive figure.
    if (p.maxFds > 0)
      e.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.", {{"", Num(p.maxFds)}});
    e.Family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
             {{"", Num(p.startTimeSeconds)}});
  }
  if (!f.active.empty()) {
    e.Family("tavlo_alert_active", "gauge", "1 while the alert of [Alerts] is raised, else 0.", f.active);
    e.Family("tavlo_alerts_raised_total", "counter", "Alerts raised since start.", f.raised);
  }
  // Text() gives a reference, so without the move the whole exposition would be copied. The object
  // is not used after this.
  return std::move(e.Text());
}

// Gives the text with its quotes around it. The encoding is decided once for the whole text: a
// single byte that breaks UTF-8 makes all its 8-bit bytes count as Latin-1.
std::string JsonString(const std::string& text) {
  // Text as the device wrote it: UTF-8 when it is valid UTF-8, else Latin-1.
  const bool utf8 = IsUtf8(text);
  std::string out = "\"";
  for (unsigned char ch : text) {
    if (ch == '"') out += "\\\"";
    else if (ch == '\\') out += "\\\\";
    else if (IsHiddenControl(ch)) {
      // Shown as the logs show it ("\x1b"), not handed on to whoever shows
      // the text.
      std::string visible;
      AppendVisibleControl(visible, ch);
      // The visible form begins with a backslash of its own, and the one added here escapes it.
      // The output holds "\\x1b", which a JSON reader turns back into the shown text "\x1b".
      out += "\\" + visible;
    } else if (ch >= 0x80 && utf8) {
      out += static_cast<char>(ch);  // valid UTF-8 is JSON's own form
    } else if (ch < 0x20 || ch >= 0x7F) {
      // A tab and 8-bit (Latin-1) characters as escapes keep
      // the output plain ASCII whatever the page held.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

// The JSON is put together by hand: keys are literals, strings go through JsonString, and each
// optional part brings its own leading comma, so parts can be absent without leaving a gap.
std::string ReadingsJson(const TPublishSnapshot& s) {
  std::string j = "{\"version\":" + JsonString(s.version) + ",\"watched_url\":" + JsonString(s.watchedUrl);
  j += ",\"cycles_total\":" + Num(s.cycles) + ",\"fetches_total\":" + Num(s.fetches) +
       ",\"fetch_failures_total\":" + Num(s.fetchFailures) + ",\"records_logged_total\":" + Num(s.recordsLogged) +
       ",\"records_pending\":" + Num(s.recordsPending) + ",\"errors_total\":" + Num(s.errors);
  j += std::string(",\"device_up\":") + (s.deviceUp ? "true" : "false") + ",\"fetch_failures_by_reason\":{";
  // Uses the position in KFetchFailures as the index, where AddDevice uses the enum value. The two
  // agree only while the list holds the reasons in the order of their values, starting at 0.
  for (size_t i = 0; i < KFetchFailures.size(); ++i)
    j += (i > 0 ? ",\"" : "\"") + std::string(FetchFailureName(KFetchFailures[i])) +
         "\":" + Num(s.failuresByReason[i]);
  j += "},\"last_reading_timestamp_seconds\":" + (s.reading ? Seconds(s.reading->msSinceEpoch) : "null");
  j += ",\"reading\":";
  if (!s.reading) {
    j += "null";
  } else {
    const TPublishedReading& r = *s.reading;
    j += "{\"timestamp_seconds\":" + Seconds(r.msSinceEpoch) + ",\"local_time\":" + JsonString(r.localTime) +
         ",\"channels\":[";
    for (size_t i = 0; i < r.channels.size(); ++i) {
      const TPublishedChannel& c = r.channels[i];
      if (i > 0) j += ",";
      j += "{\"channel\":" + Num(static_cast<int64_t>(c.channel)) + ",\"datum\":" +
           Num(static_cast<int64_t>(c.datum)) + ",\"data_type\":" + Num(static_cast<int64_t>(c.dataTypeCode));
      if (auto v = ValueInUnit(c)) j += ",\"value\":" + Num(v->value) + ",\"unit\":" + JsonString(v->unit);
      j += "}";
    }
    // The number as logged is a JSON number already, every digit kept.
    for (size_t i = 0; i < r.named.size(); ++i) {
      const TPublishedNamedChannel& c = r.named[i];
      // Named channels go on in the same array, so even the first of them needs a comma when plain
      // channels came before it.
      if (i > 0 || !r.channels.empty()) j += ",";
      // Value and unit are given as logged; scale and offset serve only the metrics. A reading of
      // 1013.2 hPa stays 1013.2 here, while MetricsText gives 101320 pascals.
      j += "{\"channel\":" + Num(static_cast<int64_t>(c.channel)) + ",\"name\":" + JsonString(c.name) +
           ",\"value\":" + c.value + ",\"unit\":" + JsonString(c.unit) + "}";
    }
    j += "]";
    if (r.hasFields)
      j += ",\"field_tenths\":{\"1\":" + Num(static_cast<int64_t>(r.fieldTenths1)) +
           ",\"2\":" + Num(static_cast<int64_t>(r.fieldTenths2)) + "}";
    j += "}";
  }
  if (!s.alerts.empty()) {
    // Both keys appear only when the snapshot lists alerts. If none of them is raised, the array
    // is there but empty.
    j += ",\"alerts_raised_total\":" + Num(s.alertsRaised) + ",\"active_alerts\":[";
    // Inactive alerts are skipped, so the index cannot tell whether a comma is due.
    bool first = true;
    for (const TPublishedAlert& a : s.alerts) {
      if (!a.active) continue;
      j += std::string(first ? "" : ",") + "{\"alert\":" + JsonString(a.kind) + ",\"channel\":" +
           (a.channel < 0 ? std::string("null") : Num(static_cast<int64_t>(a.channel))) + ",\"text\":" +
           JsonString(a.text) + "}";
      first = false;
    }
    j += "]";
  }
  if (!s.devices.empty()) j += ",\"devices\":" + DevicesJson(s.devices);
  return j + "}\n";
}

// Quotes of both kinds are escaped too, so the result fits inside an attribute as well as between
// tags.
std::string EscapeHtml(const std::string& text) {
  // Text as the device wrote it: UTF-8 when it is valid UTF-8, else Latin-1.
  const bool utf8 = IsUtf8(text);
  std::string out;
  out.reserve(text.size());
  for (unsigned char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        if (ch >= 0x80 && utf8) {
          out += static_cast<char>(ch);  // the page is UTF-8 itself
        } else if (ch >= 0x80) {
          // 8-bit text is Latin-1: the character reference names it exactly.
          out += "&#" + std::to_string(ch) + ";";
        } else if (IsHiddenControl(ch)) {
          AppendVisibleControl(out, ch);  // no control character survives into the page
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out;
}

// Builds the whole page as one string. Texts from the device, the settings and the log pass
// through EscapeHtml, while DeviceCardsHtml gives finished HTML that goes in as it is.
std::string PageHtml(const TPublishSnapshot& s) {
  std::string h =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"" + std::to_string(KPageRefreshSeconds) + "\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Tavlo</title>\n<style>\n"
      "body{font-family:sans-serif;margin:1em;color:#222}\n"
      "table{border-collapse:collapse}td,th{padding:2px 10px;text-align:left}\n"
      ".v{font-size:1.6em;font-weight:bold}\n"
      "img{border:1px solid #999;max-width:100%;image-rendering:pixelated}\n"
      "pre{background:#f4f4f4;padding:6px;overflow-x:auto}\n" +
      (s.devices.empty() ? std::string() : std::string(KDeviceCardsCss)) +
      "</style>\n</head>\n<body>\n<h1>Tavlo</h1>\n";
  bool anyAlert = false;
  auto alertLine = [&](const std::string& text) {
    // The list is opened by the first alert and closed below only if it was opened, so a page
    // without alerts has no empty list.
    h += std::string(anyAlert ? "" : "<ul id=\"alerts\" style=\"color:#b00;font-weight:bold\">\n") + "<li>" +
         EscapeHtml(text) + "</li>\n";
    anyAlert = true;
  };
  // Left out when there are device cards, as the first device's alerts would otherwise be shown
  // twice.
  for (const TPublishedAlert& a : s.alerts)
    if (a.active && s.devices.empty()) alertLine(a.text);
  // With devices, every device's raised alerts (a device's text begins with
  // its name); the first device's are among them.
  for (const TDeviceView& d : s.devices)
    for (const std::string& text : d.alertsRaised) alertLine(text);
  if (anyAlert) h += "</ul>\n";
  // With devices, the cards tell each device's address, state and readings.
  if (!s.devices.empty()) {
    h += DeviceCardsHtml(s.devices, s.deviceSeries, s.msNow);
  } else {
    h += "<p>Watched page: <code>" + EscapeHtml(s.watchedUrl) + "</code></p>\n";
    // The order of the tests matters: with no fetch tried yet deviceUp is false as well, so "not
    // asked yet" has to be checked before the failure text.
    h += std::string("<p id=\"device\">Device: ") +
         (s.deviceUp ? "answering" : s.fetches == 0 ? "not asked yet" : "not answering (the last fetch failed)") +
         "</p>\n";
    if (!s.reading) {
      h += "<p id=\"last\">No reading yet.</p>\n";
    } else {
      const TPublishedReading& r = *s.reading;
      h += "<p id=\"last\">Last good fetch: " + EscapeHtml(r.localTime) + "</p>\n<table>\n";
      for (const auto& c : r.channels) {
        h += "<tr><th>Channel " + std::to_string(c.channel) + "</th><td class=\"v\">";
        if (auto v = ValueInUnit(c)) {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%.2f", v->value);
          h += std::string(buf) + (std::string(v->unit) == "celsius" ? " &deg;C" : " " + EscapeHtml(v->unit));
        } else {
          // For a data type without a known unit the raw datum is shown, with no unit behind it.
          h += std::to_string(c.datum);
        }
        h += "</td></tr>\n";
      }
      for (const auto& c : r.named)
        h += "<tr><th>" + EscapeHtml(c.name) + "</th><td class=\"v\">" + EscapeHtml(c.value) +
             (c.unit.empty() ? "" : " " + EscapeHtml(c.unit)) + "</td></tr>\n";
      if (r.hasFields) {
        char f[64];
        // The fields are whole tenths, so 215 is shown as "21.5".
        std::snprintf(f, sizeof f, "%.1f", r.fieldTenths1 / 10.0);
        h += "<tr><th>Field 1</th><td class=\"v\">" + std::string(f) + "</td></tr>\n";
        std::snprintf(f, sizeof f, "%.1f", r.fieldTenths2 / 10.0);
        h += "<tr><th>Field 2</th><td class=\"v\">" + std::string(f) + "</td></tr>\n";
      }
      h += "</table>\n";
    }
  }
  // The size comes from the picture itself, so the browser can keep its place before the image has
  // loaded. A null chart leaves the whole paragraph out.
  if (!s.chart.isNull())
    h += "<p><img src=\"/chart.png\" width=\"" + std::to_string(s.chart.width()) + "\" height=\"" +
         std::to_string(s.chart.height()) + "\" alt=\"strip chart\"></p>\n";
  h += "<p>Cycles: " + Num(s.cycles) + " &middot; fetches: " + Num(s.fetches) + " (failed: " + Num(s.fetchFailures) +
       ") &middot; records logged: " + Num(s.recordsLogged) + ", waiting: " + Num(s.recordsPending) +
       " &middot; errors: " + Num(s.errors) + "</p>\n";
  h += "<h2>Log</h2>\n<pre id=\"log\">";
  // The line break is added after escaping and shows as such because the lines stand inside a pre
  // element.
  for (const auto& line : s.logLines) h += EscapeHtml(line) + "\n";
  h += "</pre>\n<p><a href=\"/metrics\">metrics</a> &middot; <a href=\"/readings.json\">readings.json</a> &middot; "
       "Tavlo " + EscapeHtml(s.version) + "</p>\n</body>\n</html>\n";
  return h;
}

// Keeps the last encoded picture and gives it out again while the chart is the same, so repeated
// requests cost no new encoding. Nothing here locks, so calls must not overlap. A null chart gives
// empty bytes and leaves the kept picture alone.
QByteArray TChartPng::Png(const QImage& chart) {
  if (chart.isNull()) return QByteArray();
  // Qt gives an image a new cache key when its pixels change, so comparing keys replaces comparing
  // pictures. The test for empty bytes covers the first call, and a save that wrote nothing is
  // tried again next time.
  if (chart.cacheKey() != key_ || png_.isEmpty()) {
    QByteArray png;
    // The buffer writes straight into the local array, which becomes the kept picture only after
    // saving has ended.
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // A mostly white picture packs small at a light compression; the time
    // goes to the GUI thread.
    chart.save(&buffer, "PNG", 80);
    png_ = png;
    key_ = chart.cacheKey();
  }
  // QByteArray shares its data between copies, so returning it does not duplicate the picture.
  return png_;
}

}  // namespace tavlo
