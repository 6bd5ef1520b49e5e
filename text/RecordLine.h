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
// A datum that is a number has at most KRecordDatumDigitsMax digits (leading
// zeros included) and so at most KRecordDatumMax characters: a sign, the
// digits and a decimal point. Fifteen digits is what a double holds exactly
// whatever they are (a whole number below 2^53, and any decimal of 15
// significant digits comes back from the nearest double unchanged), so a
// reader can keep every datum as a whole number and a count of decimals and
// plot or sum it as a double without losing a digit of what was logged. The
// data line's fields (at most ten characters) always fit; a named channel's
// reading beyond these limits is refused by its writer, never cut.
inline constexpr size_t KRecordDatumDigitsMax = 15;
inline constexpr size_t KRecordDatumMax = KRecordDatumDigitsMax + 2;
// Longest stamp field: a sign, six digits of year and "c31x59" (the longest
// DecodeQelDateTime accepts); longest channel: three digits (0..255, though
// no channel beyond KChannelHeaderMax is written); longest
// cycle count: an int32 with its sign.
inline constexpr size_t KRecordStampMax = 13;
inline constexpr size_t KRecordChannelMax = 3;
inline constexpr size_t KRecordCycleMax = 11;
// No valid record line is longer than this (its line end not counted).
inline constexpr size_t KRecordLineMax = KRecordStampMax + KRecordChannelMax + KRecordDatumMax + KRecordCycleMax + 3;

// Why a number's text cannot be a datum ("too long: 309 characters (at most
// 17)", "too many digits: 16 (at most 15)"), or empty when it can. The text is
// a number as a named channel gives it: an optional sign, digits and at most
// one decimal point.
std::string RecordDatumProblem(std::string_view number);
// The same for a number not written out, only its length known.
std::string RecordDatumLengthProblem(uint64_t length);

std::string BuildRecordLine(const TDateTime& when, int channel, const std::string& datum, int64_t cycles);

// The line of a run's header block that tells what a channel read by name
// is, written after the block and before the run's first record:
//   "Channel 2: Humidity, %, regex:Humidity: ([-+0-9.,]+) %"
//   "Channel 12: Air, °C, logged as reading * 0.01, json:/t"
// the channel (0 to KChannelHeaderMax, in decimal), its name and unit
// (neither holds a comma; the unit may be empty), the rule its readings are
// logged by when they are scaled, and its Read text as the settings have it
// (which begins "regex:" or "json:"), all as bytes.
inline constexpr int KChannelHeaderMax = 31;
struct TChannelHeader {
  int channel = 0;
  std::string name, unit, read;
  std::string rule = std::string();  // empty when readings are logged as read
};
std::string BuildChannelHeaderLine(const TChannelHeader& header);
// The channel, name, unit and Read text of such a line; false for any other
// line.
bool ParseChannelHeaderLine(std::string_view line, TChannelHeader& out);

// The fields of a record line as they stand in it, padding removed.
struct TRecordFields {
  std::string_view stamp;
  unsigned channel;
  std::string_view datum;
  std::string_view cycles;
  int64_t cycleCount;  // the cycle field's number
  // When the datum reads as a sign and 1 to KRecordDatumDigitsMax digits,
  // with a decimal point among them or not ("-0123", "65.3"): their value as
  // a whole number, the count of digits (0 when it does not read so) and of
  // those after the point.
  int64_t datumNumber;
  int datumDigits;
  int datumDecimals;
};

// Reads the decimal digits from p up to stop into value (times ten for each,
// so a number may be read on from where it was left) and returns past them.
// Eight at a time where eight bytes may be read before e: a year of lines
// passes through here twice per line.
[[gnu::always_inline]] inline const char* ScanRecordDigits(const char* p, const char* stop, const char* e,
                                                           int64_t& value) {
  while (e - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // Non-zero in each byte that is no digit: its high half is not 3, or
    // adding 6 carries it out of 3. A carry out of an earlier non-digit byte
    // only ever reaches bytes after the first one found.
    const uint64_t notDigit = ((w & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull) |
                              (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull);
    int n = notDigit ? __builtin_ctzll(notDigit) / 8 : 8;
    if (n > stop - p) n = static_cast<int>(stop - p);
    if (n <= 0) return p;
    // The n digits, right-aligned behind leading zeros, combined in pairs,
    // then in fours and eights.
    uint64_t d = (w & 0x0F0F0F0F0F0F0F0Full) << (8 * (8 - n));
    d = d * 10 + (d >> 8);
    d = (((d & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((d >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
        32;
    static constexpr int64_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    value = value * kScale[n] + static_cast<int64_t>(static_cast<uint32_t>(d));
    p += n;
    if (n < 8) return p;
  }
  while (p < stop && static_cast<unsigned>(*p - '0') <= 9) value = value * 10 + (*p++ - '0');
  return p;
}

namespace record_line_detail {

// KRoomy: at least KRoomyBytes may be read from the line's start, so fields
// are bounded by their widths alone and eight bytes are read at once.
inline constexpr ptrdiff_t KRoomyBytes = 64;

template <bool KRoomy>
[[gnu::always_inline]] inline const char* Scan(const char* b, const char* e, TRecordFields& out) {
  auto limit = [e](const char* from, size_t most) {
    if constexpr (KRoomy) return from + most;
    else return e - from > static_cast<ptrdiff_t>(most) ? from + most : e;
  };
  // A padded field [from, to) whose text starts at t: as SAddSpacesLeft
  // leaves it, exactly the width when padded and never narrower.
  auto padded = [](const char* from, const char* t, const char* to) {
    return t > from ? to - from == KRecordFieldWidth : to - from >= KRecordFieldWidth;
  };
  // The padding of a field at p: at most KRecordFieldWidth - 1 spaces, or the
  // field cannot be one the writer padded (returns null then).
  auto skipPadding = [](const char* p, const char* stop) -> const char* {
    if constexpr (KRoomy) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t other = w ^ 0x2020202020202020ull;  // ' '
      const int spaces = other ? __builtin_ctzll(other) / 8 : 8;
      return spaces < KRecordFieldWidth ? p + spaces : nullptr;
    } else {
      while (p < stop && *p == ' ') ++p;
      return p;
    }
  };
  // Stamp: everything up to the first comma; 16 bytes at once where there
  // are, as a year of lines passes through here.
  const char* p = b;
  const char* stop = limit(b, KRecordStampMax + 1);
  if (KRoomy || e - b >= 16) {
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
  p = skipPadding(p, stop);
  if (!p) return nullptr;
  const char* t = p;
  // Its value on the way, where it is a number: a reader of millions of
  // lines reads each field once. The sign without a branch: half the
  // readings of a winter are below zero.
  const bool negative = p < stop && *p == '-';
  p += p < stop && (*p == '-' || *p == '+');
  const char* number = p;
  int64_t value = 0;
  // No more digits than a datum may have: beyond them the text is no number
  // (and the value cannot overflow).
  auto digitsStop = [stop](const char* from, ptrdiff_t most) { return stop - from > most ? from + most : stop; };
  p = ScanRecordDigits(p, digitsStop(p, KRecordDatumDigitsMax), e, value);
  int digitCount = static_cast<int>(p - number);
  out.datumDecimals = 0;
  // A named channel's reading has a decimal point after its whole part.
  if (p < stop && *p == '.' && digitCount > 0) {
    const char* fraction = ++p;
    p = ScanRecordDigits(p, digitsStop(p, static_cast<ptrdiff_t>(KRecordDatumDigitsMax) - digitCount), e, value);
    out.datumDecimals = static_cast<int>(p - fraction);
    digitCount = out.datumDecimals > 0 ? digitCount + out.datumDecimals : 0;
  }
  out.datumDigits = digitCount;
  out.datumNumber = negative ? -value : value;
  // Any other text up to the comma, as the writer takes it from a page
  // (control characters too); only a line end ends it.
  if (p < stop && *p != ',') {
    out.datumDigits = 0;
    while (p < stop && *p != ',' && *p != '\r' && *p != '\n') ++p;
  }
  if (p == t || p == stop || *p != ',' || !padded(d, t, p) || p - t > static_cast<ptrdiff_t>(KRecordDatumMax))
    return nullptr;
  out.datum = std::string_view(t, static_cast<size_t>(p - t));
  // Cycle count: padding, an optional minus and digits.
  const char* y = ++p;
  stop = limit(y, KRecordCycleMax + KRecordFieldWidth);
  p = skipPadding(p, stop);
  if (!p) return nullptr;
  t = p;
  const bool minus = p < stop && *p == '-';
  p += minus;
  const char* digits = p;
  int64_t count = 0;
  // At most 16 digits here: the count cannot overflow.
  p = ScanRecordDigits(p, stop, e, count);
  if (p == digits || !padded(y, t, p) || p - t > static_cast<ptrdiff_t>(KRecordCycleMax)) return nullptr;
  out.cycles = std::string_view(t, static_cast<size_t>(p - t));
  out.cycleCount = minus ? -count : count;
  return p;
}

// Words of eight bytes of a record line, for the scanners of the common
// shape here and in the history's reader.
[[gnu::always_inline]] inline uint64_t LoadWord(const char* at) {
  uint64_t w;
  std::memcpy(&w, at, 8);
  return w;
}
// Non-zero in each byte that is no digit (see ScanRecordDigits).
[[gnu::always_inline]] inline uint64_t NotDigits(uint64_t w) {
  return ((w & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull) |
         (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull);
}
// Eight digit values, most significant in the lowest byte, as a number.
[[gnu::always_inline]] inline uint32_t DigitsValue(uint64_t d) {
  d = d * 10 + (d >> 8);
  return static_cast<uint32_t>((((d & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
                                (((d >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
                               32);
}
// Bytes k..7 of a word, k < 8.
[[gnu::always_inline]] inline uint64_t BytesFrom(unsigned k) { return ~uint64_t(0) << (8 * k); }

// The shape nearly every line of a log has, read in a few words: an
// eight-character stamp, a one-digit channel, a datum of digits in the five
// padded characters and a count of up to seven characters before the line
// end. Returns null for any other line, which Scan then reads; for the lines
// it takes it gives exactly what Scan would.
[[gnu::always_inline]] inline const char* ScanCommonShape(const char* b, TRecordFields& out) {
  const uint64_t stamp = LoadWord(b);
  const uint64_t commas = (stamp ^ 0x2C2C2C2C2C2C2C2Cull);
  if (((commas - 0x0101010101010101ull) & ~commas & 0x8080808080808080ull) || b[8] != ',' || b[10] != ',' ||
      static_cast<unsigned>(b[9] - '0') > 9 || b[16] != ',')
    return nullptr;
  // Datum: b[11..16), padded.
  const uint64_t dw = LoadWord(b + 11);
  const uint64_t dOther = (dw ^ 0x2020202020202020ull) & 0xFFFFFFFFFFull;
  if (!dOther) return nullptr;
  const int spaces = __builtin_ctzll(dOther) / 8;
  const char sign = b[11 + spaces];
  const bool negative = sign == '-';
  const int first = spaces + (negative || sign == '+');
  if (first >= 5 || (NotDigits(dw) & 0xFFFFFFFFFFull & BytesFrom(first))) return nullptr;
  // The datum's digits right-aligned in eight, what comes before them cleared.
  const uint64_t dDigits = ((dw & 0x0F0F0F0F0F0F0F0Full) << 24) & BytesFrom(3 + first);
  // Count: b[17..), padded to five, up to seven characters, then CR or LF.
  const char* y = b + 17;
  const uint64_t cw = LoadWord(y);
  const uint64_t cOther = cw ^ 0x2020202020202020ull;
  const int cSpaces = cOther ? __builtin_ctzll(cOther) / 8 : 8;
  if (cSpaces >= KRecordFieldWidth) return nullptr;
  const bool minus = y[cSpaces] == '-';
  const int cFirst = cSpaces + minus;
  const uint64_t cEnds = NotDigits(cw) & BytesFrom(cFirst);
  if (!cEnds) return nullptr;
  const int end = __builtin_ctzll(cEnds) / 8;
  if (end == cFirst || (cSpaces > 0 ? end != KRecordFieldWidth : end < KRecordFieldWidth) ||
      (y[end] != '\r' && y[end] != '\n'))
    return nullptr;
  const uint64_t cDigits = ((cw & 0x0F0F0F0F0F0F0F0Full) << (8 * (8 - end))) & BytesFrom(8 - end + cFirst);
  out.stamp = std::string_view(b, 8);
  out.channel = static_cast<unsigned>(b[9] - '0');
  out.datum = std::string_view(b + 11 + spaces, static_cast<size_t>(5 - spaces));
  const int64_t value = DigitsValue(dDigits);
  out.datumNumber = negative ? -value : value;
  out.datumDigits = 5 - first;
  out.datumDecimals = 0;
  out.cycles = std::string_view(y + cSpaces, static_cast<size_t>(end - cSpaces));
  const int64_t count = DigitsValue(cDigits);
  out.cycleCount = minus ? -count : count;
  return y + end;
}

}  // namespace record_line_detail

// Reads a record line at the start of [b, e) and returns where its last field
// ends (a line end, if any, follows there), or nullptr when the text does not
// start with one. The cycle field ends at the first byte that cannot belong
// to it: the caller checks that a line end or the end of the text comes next.
// Inline: the history viewer reads millions of lines with it, nearly all of
// them with room behind them to read eight bytes at a time.
[[gnu::always_inline]] inline const char* ScanRecordLine(const char* b, const char* e, TRecordFields& out) {
  if (e - b >= record_line_detail::KRoomyBytes) {
    if (const char* end = record_line_detail::ScanCommonShape(b, out)) return end;
    return record_line_detail::Scan<true>(b, e, out);
  }
  return record_line_detail::Scan<false>(b, e, out);
}

}  // namespace tavlo
