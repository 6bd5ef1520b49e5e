#include "datalog/RunHeader.h"

#include "decode/DataTypeCodes.h"

namespace tavlo {

std::vector<std::string> RunHeaderLines(int paramsInUse, const std::array<uint8_t, 8>& dataTypeCodes,
                                        const TChannelsSettings& channels) {
  std::vector<std::string> lines;
  lines.push_back("=== Defined data types:");
  for (uint8_t code = 0; code <= KDaTyCodeMaxIndex; ++code)
    lines.push_back(std::to_string(code) + ": " + DataTypeLongText(code));
  lines.push_back("=== Parameter settings:");
  for (int n = 0; n <= paramsInUse && n < static_cast<int>(dataTypeCodes.size()); ++n)
    lines.push_back(std::to_string(n) + ": " + (dataTypeCodes[n] == KDaTyCode01 ? KDaTyCode01StrLng : " zz"));
  lines.push_back("In each record... if this line has been kept up to date!...");
  lines.push_back("---");
  lines.push_back("The \"too many spaces\" are there to keep fields");
  lines.push_back("fixed width, with provision for how large they");
  lines.push_back("may become.");
  // Trims to nothing, so the flush drops it: the pane shows a gap the file does not.
  lines.push_back(" ");
  lines.push_back("Date/time stamp, Channel, Datum, liCycles");
  // Names and units of the named channels, for whoever reads the log later;
  // without a [Channels] section the block is as it always was.
  if (channels.present)
    for (const TChannelConfig& channel : channels.channels) lines.push_back(ChannelHeaderLine(channel));
  return lines;
}

}  // namespace tavlo
