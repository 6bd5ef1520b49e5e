/*
 * Builds compact time stamps and reads the date-and-minute form back. The builder joins the
 * selected parts in a fixed order, and the decoder undoes that from the right, because the year is
 * the one part whose width varies. The decoder's checks mirror the builder's output, so a change
 * to one needs the same change in the other.
 */
#include "text/DoneWithLib.h"

#include <cmath>

namespace tavlo {
namespace {

std::string STwoDigits(uint8_t bToRender) {
  std::string s = std::to_string(bToRender);
  if (s.size() > 2) return "xx";
  return s.size() == 1 ? "0" + s : s;
}

// Months outside 1 to 12 give "M", which the decoder refuses.
std::string SMoInOne(uint8_t bToRender) {
  if (bToRender >= 1 && bToRender <= 9) return std::string(1, static_cast<char>('0' + bToRender));
  if (bToRender >= 10 && bToRender <= 12) return std::string(1, static_cast<char>('a' + bToRender - 10));
  return "M";
}

// Tenths since the start of the minute, at least three digits. 59.950 s is 599.5 and gives "600";
// nothing is carried into the minute.
std::string SSecPlusMillisToTenths(uint8_t bToRender, uint16_t wToRender) {
  double r = bToRender + wToRender / 1000.0;
  r = r * 10;
  // nearbyint follows the default rounding mode: halves go to the even neighbour.
  std::string s = std::to_string(static_cast<long long>(std::nearbyint(r)));
  while (s.size() < 3) s = "0" + s;
  return s;
}

}  // namespace

std::string SBuildQelDateTime(const TDateTime& dtWhen, uint8_t bWhatParts) {
  const QDate d = dtWhen.date();
  const QTime t = dtWhen.time();
  std::string s;
  if (bWhatParts & 4) {
    s = std::to_string(d.year() - 2000) + SMoInOne(static_cast<uint8_t>(d.month())) +
        STwoDigits(static_cast<uint8_t>(d.day()));
  }
  if (bWhatParts & 2) {
    s += static_cast<char>('a' + t.hour());
    s += STwoDigits(static_cast<uint8_t>(t.minute()));
  }
  if (bWhatParts & 1) {
    // The dash only separates, so selector 1 alone gives "034".
    if (!s.empty()) s += "-";
    s += SSecPlusMillisToTenths(static_cast<uint8_t>(t.second()), static_cast<uint16_t>(t.msec()));
  }
  return s;
}

bool DecodeQelDateTime(std::string_view s, TQelStamp& out) {
  // Month, day, hour and minute take the last six characters; the year is
  // everything before them.
  if (s.size() < 7) return false;
  // y is both the length of the year and the index of the month: in "26c14n05" it is 2, the day is
  // at 3, the hour letter at 5 and the minute at 6.
  const size_t y = s.size() - 6;
  size_t i = (s[0] == '-') ? 1 : 0;
  if (i == y) return false;
  // The builder writes no leading zeros, so "026" is not a year it wrote.
  if (s[i] == '0' && y - i > 1) return false;
  // Six digits at most keep the year well inside an int.
  if (y - i > 6) return false;
  int year = 0;
  for (; i < y; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    year = year * 10 + (s[i] - '0');
  }
  if (s[0] == '-') {
    // 2000 is written as "0", so "-0" is refused.
    if (year == 0) return false;
    year = -year;
  }
  year += 2000;
  const char m = s[y];
  int month;
  if (m >= '1' && m <= '9') month = m - '0';
  else if (m >= 'a' && m <= 'c') month = 10 + (m - 'a');
  else return false;
  auto twoDigits = [&](size_t at, int& v) {
    if (s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9') return false;
    v = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
  };
  int day, minute;
  if (!twoDigits(y + 1, day) || !twoDigits(y + 4, minute)) return false;
  const char h = s[y + 3];
  if (h < 'a' || h > 'x' || minute > 59) return false;
  // An invalid date has 0 days in its month, so year 0, which QDate does not have, is refused here
  // too.
  if (day < 1 || day > QDate(year, month, 1).daysInMonth()) return false;
  out = TQelStamp{year, static_cast<uint8_t>(month), static_cast<uint8_t>(day), static_cast<uint8_t>(h - 'a'),
                  static_cast<uint8_t>(minute)};
  return true;
}

TDateTime QelStampToDateTime(std::string_view s) {
  TQelStamp t;
  if (!DecodeQelDateTime(s, t)) return TDateTime();
  return TDateTime(QDate(t.year, t.month, t.day), QTime(t.hour, t.minute));
}

std::string SAddSpacesLeft(const std::string& sTmpL, uint8_t bHowManyTotal) {
  // Comparing first keeps the unsigned subtraction below from wrapping.
  if (sTmpL.size() >= bHowManyTotal) return sTmpL;
  return std::string(bHowManyTotal - sTmpL.size(), ' ') + sTmpL;
}

}  // namespace tavlo
