#include "history/HistoryCsv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavlo {

std::string WriteHistoryCsv(const THistoryLog& log, int32_t from, int32_t to, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::strerror(errno);
  std::string out = std::string(KHistoryCsvHeader) + "\r\n";
  bool ok = true;
  const size_t end = log.LowerBound(to);
  for (size_t i = log.LowerBound(from); i < end && ok; ++i) {
    out += WallMinuteIso(log.Minute(i));
    out += ',';
    out += std::to_string(log.Channel(i));
    out += ',';
    out += log.DatumText(i);
    if (log.IsTemperature(i)) {
      char value[24];
      // Hundredths exactly, sign kept for -0.05 and the like.
      const int64_t d = log.Datum(i);
      const int64_t a = d < 0 ? -d : d;
      std::snprintf(value, sizeof value, ",%s%lld.%02lld,C,", d < 0 ? "-" : "", static_cast<long long>(a / 100),
                    static_cast<long long>(a % 100));
      out += value;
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
