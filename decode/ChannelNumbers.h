#pragma once
// A channel's number as a decimal worked on digit by digit, never through a
// double: read from the device's text, scaled by a channel's Multiply and Add,
// and fitted into a record line's datum (text/RecordLine.h) by rounding half
// to even where it has more digits than a datum holds.
//
// Products and sums are exact. A quotient (Multiply n=1/60000) is carried to
// 40 significant digits; what it leaves over, like the digits of a reading
// beyond the first KDecimalDigitsKept, stands as one more digit far below any
// a datum can show, so that rounding still sees "a little more than half".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

inline constexpr size_t KDecimalDigitsKept = 200;

struct TDecimal {
  bool negative = false;
  std::string digits;    // the coefficient, without leading zeros; empty for zero
  int64_t exponent = 0;  // the value is digits * 10^exponent
  bool Zero() const { return digits.empty(); }
};

// A number given as its parts: the digits before and after the point (either
// may be empty, not both) and a power of ten to shift it by. Digits beyond
// KDecimalDigitsKept stand as one. Null when the number is too large for any
// datum whatever it is scaled by (more than 400 digits before the point).
std::optional<TDecimal> DecimalOfParts(bool negative, std::string_view whole, std::string_view fraction,
                                       int64_t shift = 0);
// "-12.5", "+3", "1.5e-3", ".5": a sign, digits with at most one point and an
// optional exponent; null for anything else.
std::optional<TDecimal> DecimalOf(std::string_view text);

TDecimal Product(const TDecimal& a, const TDecimal& b);
TDecimal Sum(const TDecimal& a, const TDecimal& b);
// a / b, b not zero and of at most 20 significant digits.
TDecimal Quotient(const TDecimal& a, const TDecimal& b);

// Whether two numbers are equal (7, 7.0 and 7e0 are).
bool SameNumber(const TDecimal& a, const TDecimal& b);
// Significant digits, trailing zeros of the coefficient not counted.
size_t SignificantDigits(const TDecimal& d);
// Whether it is 1, 10, 0.01, ...
bool IsPowerOfTen(const TDecimal& d);

// The number as a record line's datum: at most 15 digits (a leading "0"
// before the point counted) and 17 characters. A number with more is
// rounded half to even to the decimals that fit; one with more than 15
// digits before the point cannot be a datum.
struct TDatumFit {
  bool ok = false;
  std::string text;      // "557.330000000000", "-0.5", "21.30"
  bool rounded = false;  // its value is not the number's own
  std::string problem;   // when not ok: "too large: 16 digits before the point (at most 15)"
};
TDatumFit FitDatum(const TDecimal& d);

// The number written out in full, for messages: "-0.0015", "1500".
std::string DecimalText(const TDecimal& d);

}  // namespace tavlo
