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
};

// Reads a record line at the start of [b, e) and returns where its last field
// ends (a line end, if any, follows there), or nullptr when the text does not
// start with one. The cycle field ends at the first byte that cannot belong
// to it: the caller checks that a line end or the end of the text comes next.
const char* ScanRecordLine(const char* b, const char* e, TRecordFields& out);

}  // namespace tavlo
