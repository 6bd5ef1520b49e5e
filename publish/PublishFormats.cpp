#include "publish/PublishFormats.h"

#include <QBuffer>
#include <charconv>
#include <cstdio>

#include "text/Visible.h"

namespace tavlo {

namespace {

// Shortest text that reads back as the same double.
std::string Num(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

std::string Num(int64_t v) { return std::to_string(v); }

std::string Seconds(int64_t ms) { return Num(static_cast<double>(ms) / 1000.0); }

// One metric family: HELP, TYPE, then its samples. A family without samples
// is left out whole, so series that do not exist yet are absent, not zero.
class TExposition {
public:
  struct TSample {
    std::string labels;  // `a="x",b="y"` or empty
    std::string value;
  };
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
  std::string& Text() { return text_; }

private:
  std::string text_;
};

std::string Label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + EscapeLabelValue(value) + "\"";
}

}  // namespace

std::optional<TUnitValue> ValueInUnit(const TPublishedChannel& c) {
  if (c.dataTypeCode == 1) return TUnitValue{c.datum / 100.0, "celsius"};
  return std::nullopt;
}

std::string SettingsTextAsLatin1(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // The length of the sequence a lead byte starts, and its value bits.
    const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return text;
    uint32_t cp = c & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      const unsigned char t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return text;
      cp = cp << 6 | (t & 0x3F);
    }
    out += cp <= 0xFF ? static_cast<char>(cp) : '?';
    i += n - 1;
  }
  return out;
}

std::string PrometheusUnit(const std::string& unit) {
  const std::string u = SettingsTextAsLatin1(unit);
  if (u == "%") return "percent";
  std::string out;
  const auto word = [&out](const char* w) {
    if (!out.empty() && out.back() != '_') out += '_';
    out += w;
    out += '_';
  };
  for (size_t i = 0; i < u.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(u[i]);
    const char next = i + 1 < u.size() ? u[i + 1] : '\0';
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else if (c == 0xB0 && (next == 'C' || next == 'F')) {  // degree sign
      word(next == 'C' ? "celsius" : "fahrenheit");
      ++i;
    } else if (c == 0xB0) {
      word("degrees");
    } else if (c == 0xB5) {  // micro sign
      if (!out.empty() && out.back() != '_') out += '_';
      out += "micro";
    } else if (c == '%') {
      word("percent");
    } else if (c == '/') {
      word("per");
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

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

std::string MetricsText(const TPublishSnapshot& s) {
  TExposition e;
  std::vector<TExposition::TSample> datum, value, fields, stamp;
  if (s.reading) {
    for (const auto& c : s.reading->channels) {
      const std::string ch = Label("channel", std::to_string(c.channel));
      datum.push_back({ch, Num(static_cast<int64_t>(c.datum))});
      if (auto v = ValueInUnit(c)) value.push_back({ch + "," + Label("unit", v->unit), Num(v->value)});
    }
    for (const auto& c : s.reading->named)
      value.push_back({Label("channel", std::to_string(c.channel)) + "," + Label("name", c.name) + "," +
                           Label("unit", PrometheusUnit(c.unit)),
                       c.value});
    if (s.reading->hasFields) {
      fields.push_back({Label("field", "1"), Num(static_cast<int64_t>(s.reading->fieldTenths1))});
      fields.push_back({Label("field", "2"), Num(static_cast<int64_t>(s.reading->fieldTenths2))});
    }
    stamp.push_back({"", Seconds(s.reading->msSinceEpoch)});
  }
  e.Family("tavlo_datum", "gauge", "Latest logged datum of the channel, as the data log holds it.", datum);
  e.Family("tavlo_value", "gauge", "Latest logged datum of the channel in the unit its data type gives.", value);
  e.Family("tavlo_field_tenths", "gauge", "Converted fields of the last collected page, in tenths.", fields);
  e.Family("tavlo_last_reading_timestamp_seconds", "gauge",
           "Time of the last good fetch, in seconds since 1970-01-01 UTC.", stamp);
  e.Family("tavlo_cycles_total", "counter", "Polling cycles completed.", {{"", Num(s.cycles)}});
  e.Family("tavlo_fetches_total", "counter", "Fetches of the watched page tried.", {{"", Num(s.fetches)}});
  e.Family("tavlo_fetch_failures_total", "counter", "Fetches of the watched page that failed.",
           {{"", Num(s.fetchFailures)}});
  e.Family("tavlo_records_logged_total", "counter", "Record lines written to the data log.",
           {{"", Num(s.recordsLogged)}});
  e.Family("tavlo_records_pending", "gauge", "Record lines not yet in the data log.", {{"", Num(s.recordsPending)}});
  e.Family("tavlo_errors_total", "counter", "Errors reported to the user.", {{"", Num(s.errors)}});
  e.Family("tavlo_build_info", "gauge", "The running build; always 1.", {{Label("version", s.version), "1"}});
  return std::move(e.Text());
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char ch : text) {
    if (ch == '"') out += "\\\"";
    else if (ch == '\\') out += "\\\\";
    else if (IsHiddenControl(ch)) {
      // Shown as the logs show it ("\x1b"), not handed on to whoever shows
      // the text.
      std::string visible;
      AppendVisibleControl(visible, ch);
      out += "\\" + visible;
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

std::string ReadingsJson(const TPublishSnapshot& s) {
  std::string j = "{\"version\":" + JsonString(s.version) + ",\"watched_url\":" + JsonString(s.watchedUrl);
  j += ",\"cycles_total\":" + Num(s.cycles) + ",\"fetches_total\":" + Num(s.fetches) +
       ",\"fetch_failures_total\":" + Num(s.fetchFailures) + ",\"records_logged_total\":" + Num(s.recordsLogged) +
       ",\"records_pending\":" + Num(s.recordsPending) + ",\"errors_total\":" + Num(s.errors);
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
      if (i > 0 || !r.channels.empty()) j += ",";
      j += "{\"channel\":" + Num(static_cast<int64_t>(c.channel)) + ",\"name\":" + JsonString(c.name) +
           ",\"value\":" + c.value + ",\"unit\":" + JsonString(c.unit) + "}";
    }
    j += "]";
    if (r.hasFields)
      j += ",\"field_tenths\":{\"1\":" + Num(static_cast<int64_t>(r.fieldTenths1)) +
           ",\"2\":" + Num(static_cast<int64_t>(r.fieldTenths2)) + "}";
    j += "}";
  }
  return j + "}\n";
}

std::string EscapeHtml(const std::string& text) {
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
        if (ch >= 0x80) {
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
      "pre{background:#f4f4f4;padding:6px;overflow-x:auto}\n"
      "</style>\n</head>\n<body>\n<h1>Tavlo</h1>\n";
  h += "<p>Watched page: <code>" + EscapeHtml(s.watchedUrl) + "</code></p>\n";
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
        h += std::to_string(c.datum);
      }
      h += "</td></tr>\n";
    }
    for (const auto& c : r.named)
      h += "<tr><th>" + EscapeHtml(c.name) + "</th><td class=\"v\">" + EscapeHtml(c.value) +
           (c.unit.empty() ? "" : " " + EscapeHtml(c.unit)) + "</td></tr>\n";
    if (r.hasFields) {
      char f[64];
      std::snprintf(f, sizeof f, "%.1f", r.fieldTenths1 / 10.0);
      h += "<tr><th>Field 1</th><td class=\"v\">" + std::string(f) + "</td></tr>\n";
      std::snprintf(f, sizeof f, "%.1f", r.fieldTenths2 / 10.0);
      h += "<tr><th>Field 2</th><td class=\"v\">" + std::string(f) + "</td></tr>\n";
    }
    h += "</table>\n";
  }
  if (!s.chart.isNull())
    h += "<p><img src=\"/chart.png\" width=\"" + std::to_string(s.chart.width()) + "\" height=\"" +
         std::to_string(s.chart.height()) + "\" alt=\"strip chart\"></p>\n";
  h += "<p>Cycles: " + Num(s.cycles) + " &middot; fetches: " + Num(s.fetches) + " (failed: " + Num(s.fetchFailures) +
       ") &middot; records logged: " + Num(s.recordsLogged) + ", waiting: " + Num(s.recordsPending) +
       " &middot; errors: " + Num(s.errors) + "</p>\n";
  h += "<h2>Log</h2>\n<pre id=\"log\">";
  for (const auto& line : s.logLines) h += EscapeHtml(line) + "\n";
  h += "</pre>\n<p><a href=\"/metrics\">metrics</a> &middot; <a href=\"/readings.json\">readings.json</a> &middot; "
       "Tavlo " + EscapeHtml(s.version) + "</p>\n</body>\n</html>\n";
  return h;
}

QByteArray TChartPng::Png(const QImage& chart) {
  if (chart.isNull()) return QByteArray();
  if (chart.cacheKey() != key_ || png_.isEmpty()) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // A mostly white picture packs small at a light compression; the time
    // goes to the GUI thread.
    chart.save(&buffer, "PNG", 80);
    png_ = png;
    key_ = chart.cacheKey();
  }
  return png_;
}

}  // namespace tavlo
