/*
 * Does decimal arithmetic on strings of digits. DecimalOf splits a text and DecimalOfParts turns
 * the parts into a TDecimal; Product, Quotient and Sum work on its coefficient as one does on
 * paper, and FitDatum rounds the result and has Written place the point. The functions share no
 * state and rely on one form: no leading zeros in the coefficient, and an empty one for zero. The
 * exponent also says how many decimals to show, so trailing zeros carry meaning and even a zero
 * keeps its exponent.
 */
#include "decode/ChannelNumbers.h"

#include <algorithm>
#include <vector>

#include "text/RecordLine.h"

namespace tavlo {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// How far below the last decimal a datum can show a left-over digit is put:
// far enough that no rounding mistakes it for a digit of its own.
constexpr int64_t KBelowAnyDatum = -static_cast<int64_t>(KRecordDatumDigitsMax) - 3;

// The highest power of ten a number reaches: 123.4 reaches 3.
int64_t Top(const TDecimal& d) { return static_cast<int64_t>(d.digits.size()) + d.exponent; }

// A string of zeros alone becomes empty, which is the form Zero() looks for.
void StripLeadingZeros(std::string& s) {
  const size_t first = s.find_first_not_of('0');
  s.erase(0, first == std::string::npos ? s.size() : first);
}

// Magnitudes as digit strings of the same length.
int CompareAligned(const std::string& a, const std::string& b) { return a.compare(b) < 0 ? -1 : a == b ? 0 : 1; }

std::string AddAligned(const std::string& a, const std::string& b) {
  // One place longer than its inputs, to take the last carry: "95" and "07" give "102", "12" and
  // "34" give "046". Sum strips the zero.
  std::string out(a.size() + 1, '0');
  int carry = 0;
  for (size_t i = a.size(); i-- > 0;) {
    const int s = (a[i] - '0') + (b[i] - '0') + carry;
    out[i + 1] = static_cast<char>('0' + s % 10);
    carry = s / 10;
  }
  out[0] = static_cast<char>('0' + carry);
  return out;
}

// a - b, a not smaller than b.
std::string SubtractAligned(const std::string& a, const std::string& b) {
  std::string out(a.size(), '0');
  int borrow = 0;
  for (size_t i = a.size(); i-- > 0;) {
    // With "120" less "005" the last place is -5, written as 5 with a borrow, and the result is
    // "115". A borrow left after the first place would be lost, hence the rule that a is not
    // smaller.
    int s = (a[i] - '0') - (b[i] - '0') - borrow;
    borrow = s < 0;
    if (s < 0) s += 10;
    out[i] = static_cast<char>('0' + s);
  }
  return out;
}

// One more in the last digit.
std::string Increment(std::string s) {
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] != '9') {
      ++s[i];
      return s;
    }
    s[i] = '0';
  }
  // Reached only when every digit was a 9 and is now 0: "99" becomes "100", one digit longer than
  // it was.
  return "1" + s;
}

// The exponent is not adjusted, so the result serves for comparing and counting digits only; a
// number's size must come from Top() of the untrimmed number.
std::string TrimTrailingZeros(std::string s) {
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s;
}

}  // namespace

std::optional<TDecimal> DecimalOfParts(bool negative, std::string_view whole, std::string_view fraction,
                                       int64_t shift) {
  TDecimal d;
  d.negative = negative;
  const size_t w = whole.find_first_not_of('0');
  whole = w == std::string_view::npos ? std::string_view() : whole.substr(w);
  // Taken before the fraction loses its leading zeros, which change neither value nor exponent:
  // "0.05" gives digits "5" and exponent -2, "0.00" no digits and exponent -2.
  int64_t exponent = shift - static_cast<int64_t>(fraction.size());
  if (whole.empty()) {
    const size_t f = fraction.find_first_not_of('0');
    fraction = f == std::string_view::npos ? std::string_view() : fraction.substr(f);
  }
  const size_t length = whole.size() + fraction.size();
  // The sum is the count of digits before the point. A zero passes whatever its shift, as it has
  // no digits.
  if (length > 0 && static_cast<int64_t>(length) + exponent > 400) return std::nullopt;
  if (length <= KDecimalDigitsKept) {
    d.digits.reserve(length);
    d.digits.append(whole).append(fraction);
  } else {
    // The digits kept, and whether any of the rest is not zero.
    const auto digit = [&](size_t i) { return i < whole.size() ? whole[i] : fraction[i - whole.size()]; };
    for (size_t i = 0; i < KDecimalDigitsKept; ++i) d.digits += digit(i);
    bool more = false;
    for (size_t i = KDecimalDigitsKept; i < length && !more; ++i) more = digit(i) != '0';
    // Each digit dropped raises the exponent by one, so the digits kept hold their places. The
    // extra '1' then stands one place below them, which takes the exponent down by one again.
    exponent += static_cast<int64_t>(length - KDecimalDigitsKept);
    if (more) {
      d.digits += '1';
      --exponent;
    }
  }
  d.exponent = exponent;
  if (d.digits.find_first_not_of('0') == std::string::npos) d.digits.clear();
  return d;
}

// The whole text must be used up, so a blank at either end makes it null. "-12.5" splits into "12"
// and "5" and comes out as digits "125" with exponent -1.
std::optional<TDecimal> DecimalOf(std::string_view text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++i;
  const size_t wholeFrom = i;
  while (i < text.size() && IsDigit(text[i])) ++i;
  const std::string_view whole = text.substr(wholeFrom, i - wholeFrom);
  std::string_view fraction;
  if (i < text.size() && text[i] == '.') {
    const size_t from = ++i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    fraction = text.substr(from, i - from);
  }
  if (whole.empty() && fraction.empty()) return std::nullopt;
  int64_t shift = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool down = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const size_t from = i;
    // Beyond a billion no datum can come of it either way.
    for (; i < text.size() && IsDigit(text[i]); ++i) shift = std::min<int64_t>(shift * 10 + (text[i] - '0'), 1000000000);
    // An "e" with no digit after it, as in "1e" or "1e-", is not a number.
    if (i == from) return std::nullopt;
    if (down) shift = -shift;
  }
  if (i != text.size()) return std::nullopt;
  return DecimalOfParts(negative, whole, fraction, shift);
}

TDecimal Product(const TDecimal& a, const TDecimal& b) {
  TDecimal out;
  out.negative = a.negative != b.negative;
  out.exponent = a.exponent + b.exponent;
  if (a.Zero() || b.Zero()) return out;
  // The product of digits i and j belongs in slot i + j + 1; slot 0 only takes a carry. For 12 *
  // 34 the slots are 0, 3, 10, 8, and after carrying 0, 4, 0, 8, which is 408.
  std::vector<int> sum(a.digits.size() + b.digits.size(), 0);
  for (size_t i = a.digits.size(); i-- > 0;)
    for (size_t j = b.digits.size(); j-- > 0;) sum[i + j + 1] += (a.digits[i] - '0') * (b.digits[j] - '0');
  for (size_t k = sum.size(); k-- > 1;) {
    sum[k - 1] += sum[k] / 10;
    sum[k] %= 10;
  }
  for (int v : sum) out.digits += static_cast<char>('0' + v);
  StripLeadingZeros(out.digits);
  return out;
}

TDecimal Sum(const TDecimal& a0, const TDecimal& b0) {
  if (a0.Zero() && b0.Zero()) return {false, {}, std::min(a0.exponent, b0.exponent)};
  // Adding a zero with more decimals must still show them: 5 + 0.00 is 5.00. The "0" put in for b
  // is not Zero(), so the second call goes on to the padding below instead of coming back here.
  if (b0.Zero()) return a0.exponent <= b0.exponent || Top(a0) > 400 ? a0 : Sum(a0, TDecimal{false, "0", b0.exponent});
  if (a0.Zero()) return Sum(b0, a0);
  TDecimal a = a0, b = b0;
  // A number wholly below the other's last digit and below any datum's
  // decimals counts only as "a little more" or "a little less".
  for (TDecimal* small : {&a, &b}) {
    const TDecimal& other = small == &a ? b : a;
    const int64_t floor = std::min(other.exponent, KBelowAnyDatum);
    // Keeps the padded strings short. In 5 + 1e-100 the floor is -18, and the small number becomes
    // 1e-20: too low to show, yet enough to tip a tie. Its sign stays, so it can also count as a
    // little less.
    if (!small->Zero() && !other.Zero() && Top(*small) < floor - 1) *small = TDecimal{small->negative, "1", floor - 2};
  }
  // Both numbers are padded to the same highest and lowest place, so that text order is number
  // order. For 12 and -0.5 the strings are "120" and "005", and the difference "115" at exponent
  // -1 is 11.5.
  const int64_t exponent = std::min(a.exponent, b.exponent);
  const int64_t top = std::max(Top(a), Top(b));
  const auto aligned = [&](const TDecimal& d) {
    std::string s(static_cast<size_t>(top - Top(d)), '0');
    s += d.digits;
    s.append(static_cast<size_t>(d.exponent - exponent), '0');
    return s;
  };
  const std::string x = aligned(a), y = aligned(b);
  TDecimal out;
  out.exponent = exponent;
  if (a.negative == b.negative) {
    out.negative = a.negative;
    out.digits = AddAligned(x, y);
  } else {
    const int c = CompareAligned(x, y);
    // Numbers that cancel give a zero without a sign but with its decimals: 1.50 - 1.50 is written
    // "0.00".
    if (c == 0) return TDecimal{false, {}, exponent};
    out.negative = c > 0 ? a.negative : b.negative;
    out.digits = c > 0 ? SubtractAligned(x, y) : SubtractAligned(y, x);
  }
  StripLeadingZeros(out.digits);
  return out;
}

TDecimal Quotient(const TDecimal& a, const TDecimal& b) {
  TDecimal out;
  out.negative = a.negative != b.negative;
  out.exponent = a.exponent - b.exponent;
  if (a.Zero() || b.Zero()) return out;
  // The rest stays below the divisor, so with at most 20 digits in b, ten times the rest plus a
  // digit fits in 128 bits.
  unsigned __int128 divisor = 0;
  for (char c : b.digits) divisor = divisor * 10 + static_cast<unsigned>(c - '0');
  constexpr int64_t KQuotientDigits = 40;
  // Zeros brought down after a's own digits, enough for at least 40 significant digits in the
  // quotient. For 1 / 6 there are 40 of them, and the exponent drops by 40 to match.
  const int64_t extra = std::max<int64_t>(0, KQuotientDigits + static_cast<int64_t>(b.digits.size()) -
                                                 static_cast<int64_t>(a.digits.size()));
  unsigned __int128 rest = 0;
  const size_t n = a.digits.size() + static_cast<size_t>(extra);
  for (size_t i = 0; i < n; ++i) {
    rest = rest * 10 + static_cast<unsigned>(i < a.digits.size() ? a.digits[i] - '0' : 0);
    out.digits += static_cast<char>('0' + static_cast<int>(rest / divisor));
    rest %= divisor;
  }
  StripLeadingZeros(out.digits);
  out.exponent -= extra;
  if (rest != 0) {
    out.digits += '1';
    --out.exponent;
  } else {
    // An exact quotient keeps no more decimals than it needs.
    while (out.exponent < a.exponent - b.exponent && !out.digits.empty() && out.digits.back() == '0') {
      // 12.50 / 5 comes out as 250 and 37 more zeros at exponent -39; they go until the exponent
      // is back at -2, leaving 2.50.
      out.digits.pop_back();
      ++out.exponent;
    }
  }
  return out;
}

// Two zeros are equal whatever their signs and exponents. Otherwise 7 and 7.0 both trim to "7" and
// both reach 1, while 7 and 70 trim alike but reach 1 and 2.
bool SameNumber(const TDecimal& a, const TDecimal& b) {
  if (a.Zero() || b.Zero()) return a.Zero() && b.Zero();
  const std::string x = TrimTrailingZeros(a.digits), y = TrimTrailingZeros(b.digits);
  return a.negative == b.negative && x == y && Top(a) == Top(b);
}

size_t SignificantDigits(const TDecimal& d) { return TrimTrailingZeros(d.digits).size(); }

bool IsPowerOfTen(const TDecimal& d) { return !d.negative && TrimTrailingZeros(d.digits) == "1"; }

namespace {

// Digits as a datum writes them: `coefficient` times 10^exponent, with a
// point and a leading zero where the exponent asks for them.
std::string Written(bool negative, const std::string& coefficient, int64_t exponent) {
  // Zero never gets a minus, not even a negative number that rounding brought down to nothing.
  std::string out = negative && !coefficient.empty() ? "-" : "";
  if (coefficient.empty()) {
    out += "0";
    if (exponent < 0) out += "." + std::string(static_cast<size_t>(-exponent), '0');
    return out;
  }
  if (exponent >= 0) return out + coefficient + std::string(static_cast<size_t>(exponent), '0');
  const size_t decimals = static_cast<size_t>(-exponent);
  if (coefficient.size() > decimals)
    return out + coefficient.substr(0, coefficient.size() - decimals) + "." +
           coefficient.substr(coefficient.size() - decimals);
  // Zeros fill the places between the point and the first digit: "5" at exponent -3 is "0.005".
  return out + "0." + std::string(decimals - coefficient.size(), '0') + coefficient;
}

}  // namespace

TDatumFit FitDatum(const TDecimal& d) {
  constexpr int64_t KDigits = static_cast<int64_t>(KRecordDatumDigitsMax);
  TDatumFit fit;
  std::string coefficient = d.digits;
  int64_t exponent = d.exponent;
  const auto tooLarge = [&](int64_t whole) {
    fit.problem = "too large: " + std::to_string(whole) + " digits before the point (at most " +
                  std::to_string(KDigits) + ")";
    return fit;
  };
  if (coefficient.empty()) {
    fit.ok = true;
    // At most 14 decimals, since the "0" before the point counts as the fifteenth digit; a zero
    // with a positive exponent is plain "0".
    fit.text = Written(false, {}, std::clamp<int64_t>(exponent, -(KDigits - 1), 0));
    return fit;
  }
  int64_t whole = std::max<int64_t>(1, static_cast<int64_t>(coefficient.size()) + exponent);
  if (whole > KDigits) return tooLarge(whole);
  const int64_t decimals = KDigits - whole;
  if (-exponent > decimals) {
    // Half to even at the last decimal that fits.
    const int64_t drop = -decimals - exponent;
    // For 0.1234567890123456, whole is 1, decimals 14 and drop 2: "56" goes, and the kept digits
    // end in 5 instead of 4.
    const int64_t size = static_cast<int64_t>(coefficient.size());
    std::string kept;
    bool up = false;
    // With drop beyond size, the first digit lies more than one place below the last decimal, so
    // the number is under half a unit and becomes zero. With drop equal to size nothing is kept,
    // but the first digit can still round up to 1.
    if (drop <= size) {
      kept = coefficient.substr(0, static_cast<size_t>(size - drop));
      const char first = coefficient[static_cast<size_t>(size - drop)];
      const bool more = coefficient.find_first_not_of('0', static_cast<size_t>(size - drop + 1)) != std::string::npos;
      const bool odd = !kept.empty() && (kept.back() - '0') % 2 == 1;
      up = first > '5' || (first == '5' && (more || odd));
    }
    // Rounded unless only zeros went ("557.33000000000000000").
    fit.rounded = coefficient.find_first_not_of('0', static_cast<size_t>(std::max<int64_t>(0, size - drop))) !=
                  std::string::npos;
    coefficient = up ? Increment(kept.empty() ? "0" : kept) : kept;
    StripLeadingZeros(coefficient);
    exponent = -decimals;
    whole = std::max<int64_t>(1, static_cast<int64_t>(coefficient.size()) + exponent);
    // Rounding can add a whole digit: 999999999999999.5 goes up to a 1 with 15 zeros, 16 digits,
    // and no longer fits.
    if (whole > KDigits) return tooLarge(whole);
    // A carry into a new whole digit ("9.99..." up to "10.0...") leaves a
    // zero more than fits.
    if (whole - exponent > KDigits) {
      coefficient.pop_back();
      ++exponent;
    }
  }
  fit.ok = true;
  fit.text = Written(d.negative, coefficient, exponent);
  return fit;
}

std::string DecimalText(const TDecimal& d) { return Written(d.negative, d.digits, d.exponent); }

}  // namespace tavlo
