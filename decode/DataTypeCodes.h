#pragma once
// How a device writes each channel's value. The harvest header lists the
// long texts of the defined codes.
#include <cstdint>

namespace tavlo {

inline constexpr const char* KDaTyCodeVer = "a.00";
inline constexpr uint8_t KDaTyCodeMaxIndex = 2;

inline constexpr uint8_t KDaTyCode00 = 0;
inline constexpr const char* KDaTyCode00Abbr = "Co4";
inline constexpr const char* KDaTyCode00StrSh = "Counter or Analog- 4 digit";
inline constexpr const char* KDaTyCode00StrLng = "Counter or Analog value: 4 decimal digits- eg 0000-9999";

inline constexpr uint8_t KDaTyCode01 = 1;
inline constexpr const char* KDaTyCode01Abbr = "TC2";
inline constexpr const char* KDaTyCode01StrSh = "Tture C decis";
inline constexpr const char* KDaTyCode01StrLng = "Tture- C milli degrees eg -2215 for -22.15";

inline constexpr uint8_t KDaTyCode02 = 2;
inline constexpr const char* KDaTyCode02Abbr = "D24";
inline constexpr const char* KDaTyCode02StrSh = "Digital- 2 state- 4 digits";
inline constexpr const char* KDaTyCode02StrLng = "Four decimal digits- coding 2 states implied";

inline constexpr const char* KDaTyCodeUnknownAbbr = "Unk";
inline constexpr const char* KDaTyCodeUnknownStrSh = "Unknown DataTypeCode";
inline constexpr const char* KDaTyCodeUnknownStrLng = "Unknown DataTypeCode encountered";

// The long text of a code; the unknown text for codes beyond the table.
const char* DataTypeLongText(uint8_t code);

}  // namespace tavlo
