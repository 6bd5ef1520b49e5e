#pragma once
// The header block a run puts at the top of its part of a data log: the data
// types, the parameter settings, the record layout and, with a [Channels]
// section, a line per named channel. The first device's and every other
// device's log get the same block.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "decode/Channels.h"

namespace tavlo {

std::vector<std::string> RunHeaderLines(int paramsInUse, const std::array<uint8_t, 8>& dataTypeCodes,
                                        const TChannelsSettings& channels);

}  // namespace tavlo
