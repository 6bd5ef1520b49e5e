#pragma once
// Small text routines shared by the log lines and file names.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Clock.h"

namespace tavlo {

// Compact time stamp: date (bit 4), hour letter and minute (bit 2), tenths of
// a second (bit 1), in that order; e.g. "18908h05-034" for selector 7.
std::string SBuildQelDateTime(const TDateTime& dtWhen, uint8_t bWhatParts);

// The wall-clock minute a record line's stamp (selector 6) names.
struct TQelStamp {
  int year;
  uint8_t month, day, hour, minute;
};

// Reads back a stamp that SBuildQelDateTime wrote with selector 6: the year
// less 2000, month 1-9/a-c, two-digit day, hour letter a-x, two-digit minute.
// Anything else, or a day the month does not have, gives false; nothing is
// guessed, so a stamp that decodes is one the builder writes for that minute.
bool DecodeQelDateTime(std::string_view s, TQelStamp& out);

// The same minute as a date-time; an invalid one when the stamp does not decode.
TDateTime QelStampToDateTime(std::string_view s);

// Pads with spaces on the left up to the width; never cuts.
std::string SAddSpacesLeft(const std::string& sTmpL, uint8_t bHowManyTotal);

}  // namespace tavlo
