#include "text/DoneWithLib.h"

#include <cmath>

namespace tavlo {
namespace {

std::string STwoDigits(uint8_t bToRender) {
  std::string s = std::to_string(bToRender);
  if (s.size() > 2) return "xx";
  return s.size() == 1 ? "0" + s : s;
}

std::string SMoInOne(uint8_t bToRender) {
  if (bToRender >= 1 && bToRender <= 9) return std::string(1, static_cast<char>('0' + bToRender));
  if (bToRender >= 10 && bToRender <= 12) return std::string(1, static_cast<char>('a' + bToRender - 10));
  return "M";
}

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
    if (!s.empty()) s += "-";
    s += SSecPlusMillisToTenths(static_cast<uint8_t>(t.second()), static_cast<uint16_t>(t.msec()));
  }
  return s;
}

std::string SAddSpacesLeft(const std::string& sTmpL, uint8_t bHowManyTotal) {
  if (sTmpL.size() >= bHowManyTotal) return sTmpL;
  return std::string(bHowManyTotal - sTmpL.size(), ' ') + sTmpL;
}

}  // namespace tavlo
