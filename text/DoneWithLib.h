#pragma once
// Small text routines shared by the log lines and file names.
#include <cstdint>
#include <string>

#include "platform/Clock.h"

namespace tavlo {

// Compact time stamp: date (bit 4), hour letter and minute (bit 2), tenths of
// a second (bit 1), in that order; e.g. "18908h05-034" for selector 7.
std::string SBuildQelDateTime(const TDateTime& dtWhen, uint8_t bWhatParts);

// Pads with spaces on the left up to the width; never cuts.
std::string SAddSpacesLeft(const std::string& sTmpL, uint8_t bHowManyTotal);

}  // namespace tavlo
