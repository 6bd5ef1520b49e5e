#pragma once
// Conversions of device texts: fixed-point fields and colour settings.
#include <cstdint>
#include <string>

#include "platform/Color.h"

namespace tavlo {

// "ddd.dd" to tenths, truncated (021.47 gives 214). Position 4 is not read,
// nothing after position 6 is read. Throws EConvertError naming the text.
int32_t IConvertFDDDDDD(const std::string& sRawDatum);

// The format code a format-code line begins with: 1, 2 or 3, or 255 for a
// line that begins with none of their markers.
uint8_t FormatCodeOf(const std::string& sFmtCodeLine);

// "RRGGBB" to 0x00BBGGRR. bErr 0 on success, 1 for a wrong length, 2 for a
// character that is not hexadecimal; clTmp is grey (0x808080) after an error.
void ClSixHexCharsRGBToTColor(uint8_t& bErr, const std::string& sSixHex, TColor& clTmp);

}  // namespace tavlo
