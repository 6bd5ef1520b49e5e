/*
 * Turns device and settings text into numbers, colours and codes without keeping state; on bad
 * input the fixed-point reader throws, the colour parser sets an error number, and the two code
 * lookups return a catch-all value.
 */
#include "decode/Support_SRS.h"

#include "decode/DataTypeCodes.h"
#include "platform/Errors.h"

namespace tavlo {

const char* DataTypeLongText(uint8_t code) {
  switch (code) {
    case KDaTyCode00: return KDaTyCode00StrLng;
    case KDaTyCode01: return KDaTyCode01StrLng;
    case KDaTyCode02: return KDaTyCode02StrLng;
    default: return KDaTyCodeUnknownStrLng;
  }
}

int32_t IConvertFDDDDDD(const std::string& sRawDatum) {
  int32_t value = 0;
  for (size_t pos : {0u, 1u, 2u, 4u, 5u}) {
    // A text that is too short gives '\0', which fails the digit test and throws.
    const char c = pos < sRawDatum.size() ? sRawDatum[pos] : '\0';
    if (c < '0' || c > '9')
      throw EConvertError("\"" + sRawDatum + "\" is not a valid fixed-point field (ddd.dd)");
    value = value * 10 + (c - '0');
  }
  return value / 10;
}

void ClSixHexCharsRGBToTColor(uint8_t& bErr, const std::string& sSixHex, TColor& clTmp) {
  bErr = 0;
  clTmp = 0x808080;
  if (sSixHex.size() != 6) {
    bErr = 1;
    return;
  }
  TColor digits[6];
  for (size_t i = 0; i < 6; ++i) {
    const char c = sSixHex[i];
    if (c >= '0' && c <= '9') digits[i] = static_cast<TColor>(c - '0');
    else if (c >= 'a' && c <= 'f') digits[i] = static_cast<TColor>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digits[i] = static_cast<TColor>(c - 'A' + 10);
    else bErr = 2;
  }
  // A bad character leaves its digit unset, so the sums below must not run.
  if (bErr) return;
  const TColor red = digits[0] * 16 + digits[1];
  const TColor green = digits[2] * 16 + digits[3];
  const TColor blue = digits[4] * 16 + digits[5];
  // Red is the low byte: "FF8000" gives 255 + 256 * 128 + 0 = 33023, 0x0080FF.
  clTmp = red + 256 * green + 65536 * blue;
}

uint8_t FormatCodeOf(const std::string& sFmtCodeLine) {
  uint8_t code = 255;
  // No marker begins another, so at most one test matches.
  if (sFmtCodeLine.starts_with("<!--NeXtLiNe4QRXdf001")) code = 1;
  if (sFmtCodeLine.starts_with("hhhhsttthhhhsttt")) code = 2;
  if (sFmtCodeLine.starts_with("<!--NeXtLiNe4QRX18908")) code = 3;
  return code;
}

}  // namespace tavlo
