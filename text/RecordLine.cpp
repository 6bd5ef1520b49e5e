#include "text/RecordLine.h"

#include "text/DoneWithLib.h"

namespace tavlo {

std::string BuildRecordLine(const TDateTime& when, int channel, const std::string& datum, int64_t cycles) {
  return SBuildQelDateTime(when, KRecordStampParts) + "," + std::to_string(channel) + "," +
         SAddSpacesLeft(datum, KRecordFieldWidth) + "," + SAddSpacesLeft(std::to_string(cycles), KRecordFieldWidth);
}

}  // namespace tavlo
