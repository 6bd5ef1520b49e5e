#include "history/HistoryCsv.h"

#include <QDateTime>
#include <QTimeZone>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

// "+01:00": how far the local wall-clock minute stands from UTC, so that a
// spreadsheet (or a merge of logs from two places) can order the rows. In the
// hour repeated when summer time ends the stamp does not say which of the two
// it was; the zone's first reading of it is taken.
std::string UtcOffset(int64_t minute) {
  const std::string iso = WallMinuteIso(minute);
  const QDateTime local = QDateTime::fromString(QString::fromStdString(iso), Qt::ISODate);
  const int seconds = local.isValid() ? local.offsetFromUtc() : 0;
  const int a = seconds < 0 ? -seconds : seconds;
  char text[8];
  std::snprintf(text, sizeof text, "%c%02d:%02d", seconds < 0 ? '-' : '+', a / 3600 % 100, a / 60 % 60);
  return text;
}

// "-": the table goes to stdout, for a pipe; a write that fails is said.
class TCsvSink {
public:
  std::string Begin(const std::string& path) {
    toStdout_ = path == "-";
    return toStdout_ ? std::string() : file_.Begin(path);
  }
  std::string Write(const std::string& bytes) {
    if (!toStdout_) return file_.Write(bytes);
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
      return std::strerror(errno);
    return std::string();
  }
  std::string Commit() {
    if (!toStdout_) return file_.Commit();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return std::strerror(errno ? errno : EIO);
    return std::string();
  }

private:
  bool toStdout_ = false;
  THistoryOutput file_;
};

}  // namespace

std::string WriteHistoryCsv(const THistoryLog& log, int64_t from, int64_t to, const std::string& path) {
  TCsvSink file;
  if (std::string why = file.Begin(path); !why.empty()) return why;
  std::string out = std::string(KHistoryCsvHeader) + "\r\n";
  const size_t end = log.LowerBound(to);
  // Readings come several to a minute: its text is made once.
  int64_t minute = 0;
  std::string time, offset;
  for (size_t i = log.LowerBound(from); i < end; ++i) {
    if (time.empty() || log.Minute(i) != minute) {
      minute = log.Minute(i);
      time = WallMinuteIso(minute);
      time.resize(time.size() - 2);
      offset = UtcOffset(minute);
    }
    out += time;
    const int second = log.Second(i);
    out += static_cast<char>('0' + second / 10);
    out += static_cast<char>('0' + second % 10);
    out += offset;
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
