// The header block a run puts at the top of its part of the data log.
#include "app/tavlou1.h"
#include "decode/DataTypeCodes.h"

namespace tavlo {

void TTavloF1::AddHarvestHeader() {
  TMemo& pane = *meDataHarvest;
  const int first = pane.Count();
  pane.Add("=== Defined data types:");
  for (uint8_t code = 0; code <= KDaTyCodeMaxIndex; ++code)
    pane.Add(std::to_string(code) + ": " + DataTypeLongText(code));
  pane.Add("=== Parameter settings:");
  for (int n = 0; n <= bParamsInUse; ++n)
    pane.Add(std::to_string(n) + ": " + (bPDataTypeCode[n] == KDaTyCode01 ? KDaTyCode01StrLng : " zz"));
  pane.Add("In each record... if this line has been kept up to date!...");
  pane.Add("---");
  pane.Add("The \"too many spaces\" are there to keep fields");
  pane.Add("fixed width, with provision for how large they");
  pane.Add("may become.");
  // Trims to nothing, so the flush drops it: the pane shows a gap the file does not.
  pane.Add(" ");
  pane.Add("Date/time stamp, Channel, Datum, liCycles");
  // Names and units of the named channels, for whoever reads the log later;
  // without a [Channels] section the block is as it always was.
  if (stSettings.channels.present)
    for (const TChannelConfig& channel : stSettings.channels.channels) pane.Add(ChannelHeaderLine(channel));
  harvest.SetRunHeader({pane.Lines().end() - (pane.Count() - first), pane.Lines().end()});
}

}  // namespace tavlo
