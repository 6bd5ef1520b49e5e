// The header block a run puts at the top of its part of the data log.
#include "app/tavlou1.h"
#include "datalog/RunHeader.h"

namespace tavlo {

void TTavloF1::AddHarvestHeader() {
  const std::vector<std::string> lines = RunHeaderLines(bParamsInUse, bPDataTypeCode, stSettings.channels);
  for (const std::string& line : lines) meDataHarvest->Add(line);
  harvest.SetRunHeader(lines);
}

}  // namespace tavlo
