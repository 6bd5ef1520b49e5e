#include "text/RecordLine.h"

#include "text/DoneWithLib.h"

namespace tavlo {

std::string BuildRecordLine(const TDateTime& when, int channel, const std::string& datum, int64_t cycles) {
  return SBuildQelDateTime(when, KRecordStampParts) + "," + std::to_string(channel) + "," +
         SAddSpacesLeft(datum, KRecordFieldWidth) + "," + SAddSpacesLeft(std::to_string(cycles), KRecordFieldWidth);
}

namespace {

// A padded field [b, e) as SAddSpacesLeft leaves it: its text without the
// spaces, or an empty view when the padding is not what it writes.
inline std::string_view Unpadded(const char* b, const char* e) {
  const char* t = b;
  while (t < e && *t == ' ') ++t;
  if (t == e) return {};
  const size_t width = static_cast<size_t>(e - b);
  if (t > b ? width != KRecordFieldWidth : width < KRecordFieldWidth) return {};
  return std::string_view(t, static_cast<size_t>(e - t));
}

}  // namespace

const char* ScanRecordLine(const char* b, const char* e, TRecordFields& out) {
  // Stamp: everything up to the first comma.
  const char* p = b;
  const char* stop = e - b > static_cast<ptrdiff_t>(KRecordStampMax) ? b + KRecordStampMax + 1 : e;
  while (p < stop && *p != ',') ++p;
  if (p == stop || p - b < 7) return nullptr;
  out.stamp = std::string_view(b, static_cast<size_t>(p - b));
  // Channel: unpadded decimal.
  const char* c = ++p;
  unsigned channel = 0;
  while (p < e && static_cast<unsigned>(*p - '0') <= 9 && p - c < static_cast<ptrdiff_t>(KRecordChannelMax))
    channel = channel * 10 + static_cast<unsigned>(*p++ - '0');
  if (p == c || p == e || *p != ',') return nullptr;
  out.channel = channel;
  // Datum: any text up to the next comma.
  const char* d = ++p;
  stop = e - d > static_cast<ptrdiff_t>(KRecordDatumMax) ? d + KRecordDatumMax + 1 : e;
  while (p < stop && *p != ',' && *p != '\n' && *p != '\r') ++p;
  if (p == stop || *p != ',') return nullptr;
  out.datum = Unpadded(d, p);
  if (out.datum.empty()) return nullptr;
  // Cycle count: spaces, an optional minus and digits.
  const char* y = ++p;
  stop = e - y > static_cast<ptrdiff_t>(KRecordCycleMax) ? y + KRecordCycleMax : e;
  while (p < stop && *p == ' ') ++p;
  if (p < stop && *p == '-') ++p;
  while (p < stop && static_cast<unsigned>(*p - '0') <= 9) ++p;
  out.cycles = Unpadded(y, p);
  if (out.cycles.empty() || out.cycles.back() == '-') return nullptr;
  return p;
}

}  // namespace tavlo
