#include "history/HistoryCsv.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <cstring>

namespace tavlo {

std::string WriteHistoryCsv(const THistoryLog& log, int32_t from, int32_t to, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::strerror(errno);
  std::string out = std::string(KHistoryCsvHeader) + "\r\n";
  bool ok = true;
  const size_t end = log.LowerBound(to);
  // Readings come several to a minute: its text is made once.
  int32_t minute = 0;
  std::string time;
  for (size_t i = log.LowerBound(from); i < end && ok; ++i) {
    if (time.empty() || log.Minute(i) != minute) {
      minute = log.Minute(i);
      time = WallMinuteIso(minute);
    }
    out += time;
    out += ',';
    out += std::to_string(log.Channel(i));
    out += ',';
    out += log.DatumText(i);
    if (log.IsTemperature(i)) {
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
    out += "\r\n";
    if (out.size() >= (1 << 20)) {
      ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
      out.clear();
    }
  }
  if (ok) ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  const int writeErr = errno;
  if (std::fclose(f) != 0 && ok) return std::strerror(errno);
  return ok ? std::string() : std::strerror(writeErr);
}

}  // namespace tavlo
