#pragma once
// The record line of the data log, one definition for the decoder that writes
// it and the history viewer that reads it back:
//   "26c14n05,1,-2215,   42"
// the cycle's stamp (SBuildQelDateTime with selector 6), the channel in
// decimal, the datum's text and the cycle count, the last two padded with
// spaces on the left to at least KRecordFieldWidth characters and never cut;
// single commas between the fields, no quoting, no line end.
//
// ScanRecordLine accepts exactly the lines BuildRecordLine writes: a field
// wider than the padding has no leading space, a padded one is exactly
// KRecordFieldWidth wide. What a field means (whether the stamp names a real
// minute, whether the datum is a number) is for the reader to decide.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace tavlo {

inline constexpr uint8_t KRecordFieldWidth = 5;
inline constexpr uint8_t KRecordStampParts = 6;  // date, hour and minute
// Longest stamp field: a sign, six digits of year and "c31x59" (the longest
// DecodeQelDateTime accepts); longest channel: three digits (0..255); longest
// datum: ten characters as the data line holds them, or a sign and the ten
// digits of an int32; longest cycle count: an int32 with its sign.
inline constexpr size_t KRecordStampMax = 13;
inline constexpr size_t KRecordChannelMax = 3;
inline constexpr size_t KRecordDatumMax = 11;
inline constexpr size_t KRecordCycleMax = 11;
// No valid record line is longer than this (its line end not counted).
inline constexpr size_t KRecordLineMax = KRecordStampMax + KRecordChannelMax + KRecordDatumMax + KRecordCycleMax + 3;

std::string BuildRecordLine(const TDateTime& when, int channel, const std::string& datum, int64_t cycles);

// The fields of a record line as they stand in it, padding removed.
struct TRecordFields {
  std::string_view stamp;
  unsigned channel;
  std::string_view datum;
  std::string_view cycles;
  int64_t cycleCount;  // the cycle field's number
  // When the datum reads as a sign and 1 to 16 digits, with a decimal point
  // among them or not ("-0123", "65.3"): their value as a whole number, the
  // count of digits (0 when it does not read so) and of those after the point.
  int64_t datumNumber;
  int datumDigits;
  int datumDecimals;
};

// Reads a record line at the start of [b, e) and returns where its last field
// ends (a line end, if any, follows there), or nullptr when the text does not
// start with one. The cycle field ends at the first byte that cannot belong
// to it: the caller checks that a line end or the end of the text comes next.
// Inline: the history viewer reads millions of lines with it.
[[gnu::always_inline]] inline const char* ScanRecordLine(const char* b, const char* e, TRecordFields& out) {
  auto limit = [e](const char* from, size_t most) {
    return e - from > static_cast<ptrdiff_t>(most) ? from + most : e;
  };
  // A padded field [from, to) whose text starts at t: as SAddSpacesLeft
  // leaves it, exactly the width when padded and never narrower.
  auto padded = [](const char* from, const char* t, const char* to) {
    return t > from ? to - from == KRecordFieldWidth : to - from >= KRecordFieldWidth;
  };
  // Stamp: everything up to the first comma; 16 bytes at once where there
  // are, as a year of lines passes through here.
  const char* p = b;
  const char* stop = limit(b, KRecordStampMax + 1);
  if (e - b >= 16) {
    auto commas = [](const char* at) {
      uint64_t w;
      std::memcpy(&w, at, 8);
      w ^= 0x2C2C2C2C2C2C2C2Cull;  // ','
      return (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
    };
    const uint64_t low = commas(b);
    const uint64_t high = low ? 0 : commas(b + 8);
    p = low ? b + __builtin_ctzll(low) / 8 : high ? b + 8 + __builtin_ctzll(high) / 8 : b + 16;
    if (p > stop) p = stop;
  } else {
    while (p < stop && *p != ',') ++p;
  }
  if (p == stop || p - b < 7) return nullptr;
  out.stamp = std::string_view(b, static_cast<size_t>(p - b));
  // Channel: unpadded decimal.
  const char* c = ++p;
  stop = limit(c, KRecordChannelMax + 1);
  unsigned channel = 0;
  while (p < stop && static_cast<unsigned>(*p - '0') <= 9) channel = channel * 10 + static_cast<unsigned>(*p++ - '0');
  if (p == c || p == stop || *p != ',') return nullptr;
  out.channel = channel;
  // Datum: padding, then any text up to the next comma.
  const char* d = ++p;
  stop = limit(d, KRecordDatumMax + KRecordFieldWidth);
  while (p < stop && *p == ' ') ++p;
  const char* t = p;
  // Its value on the way, where it is a number: a reader of millions of
  // lines reads each field once.
  const bool negative = p < stop && *p == '-';
  if (p < stop && (*p == '-' || *p == '+')) ++p;
  const char* number = p;
  int64_t value = 0;
  while (p < stop && static_cast<unsigned>(*p - '0') <= 9) value = value * 10 + (*p++ - '0');
  int digitCount = static_cast<int>(p - number);
  out.datumDecimals = 0;
  // A named channel's reading has a decimal point after its whole part.
  if (p < stop && *p == '.' && digitCount > 0) {
    const char* fraction = ++p;
    while (p < stop && static_cast<unsigned>(*p - '0') <= 9) value = value * 10 + (*p++ - '0');
    out.datumDecimals = static_cast<int>(p - fraction);
    digitCount = out.datumDecimals > 0 ? digitCount + out.datumDecimals : 0;
  }
  out.datumDigits = digitCount;
  out.datumNumber = negative ? -value : value;
  // Any other text up to the comma (line ends and the control characters
  // below them end it too).
  if (p < stop && *p != ',') {
    out.datumDigits = 0;
    while (p < stop && *p != ',' && static_cast<unsigned char>(*p) > '\r') ++p;
  }
  if (p == t || p == stop || *p != ',' || !padded(d, t, p) || p - t > static_cast<ptrdiff_t>(KRecordDatumMax))
    return nullptr;
  out.datum = std::string_view(t, static_cast<size_t>(p - t));
  // Cycle count: padding, an optional minus and digits.
  const char* y = ++p;
  stop = limit(y, KRecordCycleMax + KRecordFieldWidth);
  while (p < stop && *p == ' ') ++p;
  t = p;
  const bool minus = p < stop && *p == '-';
  if (minus) ++p;
  const char* digits = p;
  int64_t count = 0;
  // At most 16 digits here: the count cannot overflow.
  while (p < stop && static_cast<unsigned>(*p - '0') <= 9) count = count * 10 + (*p++ - '0');
  if (p == digits || !padded(y, t, p) || p - t > static_cast<ptrdiff_t>(KRecordCycleMax)) return nullptr;
  out.cycles = std::string_view(t, static_cast<size_t>(p - t));
  out.cycleCount = minus ? -count : count;
  return p;
}

}  // namespace tavlo
