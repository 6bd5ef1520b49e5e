#include "history/HistoryCsv.h"

#include <string>

#include "history/HistoryOutput.h"

namespace tavlo {

namespace {

// A name or unit from the log's header, quoted where a spreadsheet would
// otherwise cut or misread it.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

}  // namespace

std::string WriteHistoryCsv(const THistoryLog& log, int64_t from, int64_t to, const std::string& path) {
  THistoryOutput file;
  if (std::string why = file.Begin(path); !why.empty()) return why;
  std::string out = std::string(KHistoryCsvHeader) + "\r\n";
  const size_t end = log.LowerBound(to);
  // Readings come several to a minute: its text is made once.
  int64_t minute = 0;
  std::string time;
  for (size_t i = log.LowerBound(from); i < end; ++i) {
    if (time.empty() || log.Minute(i) != minute) {
      minute = log.Minute(i);
      time = WallMinuteIso(minute);
      time.resize(time.size() - 2);
    }
    out += time;
    const int second = log.Second(i);
    out += static_cast<char>('0' + second / 10);
    out += static_cast<char>('0' + second % 10);
    out += ',';
    out += std::to_string(log.Channel(i));
    out += ',';
    const std::string datum = log.DatumText(i);
    out += datum;
    const THistorySeries& series = log.Series()[log.SeriesOf(i)];
    if (series.kind == THistorySeries::Named) {
      // The reading as read is its value already.
      out += ',';
      out += datum;
      out += ',';
      out += CsvField(series.unit);
      out += ',';
    } else if (series.kind == THistorySeries::Temperature) {
      // Hundredths exactly, sign kept for -0.05 and the like.
      const int64_t d = log.Datum(i);
      const int64_t a = d < 0 ? -d : d;
      out += d < 0 ? ",-" : ",";
      out += std::to_string(a / 100);
      out += '.';
      out += static_cast<char>('0' + a % 100 / 10);
      out += static_cast<char>('0' + a % 10);
      out += ",C,";
    } else {
      out += ",,,";
    }
    out += std::to_string(log.Cycle(i));
    out += ',';
    out += std::to_string(log.Run(i));
    out += ",derived,";
    if (series.kind == THistorySeries::Named) out += CsvField(series.name);
    out += "\r\n";
    if (out.size() >= (1 << 20)) {
      if (std::string why = file.Write(out); !why.empty()) return why;
      out.clear();
    }
  }
  if (std::string why = file.Write(out); !why.empty()) return why;
  return file.Commit();
}

}  // namespace tavlo
