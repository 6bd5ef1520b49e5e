// The polling cycle: one run of fixed steps per timer tick.
#include "app/tavlou1.h"

#include <exception>
#include <stdexcept>

namespace tavlo {

// An error a cycle raises says what was wrong with the page when that is
// known: an empty field alone does not tell a gzip body from a short page.
void TTavloF1::Timer1Timer() {
  sPageTrouble.clear();
  // A working folder removed since the last cycle is made again before this
  // one writes anything into it.
  HearHarvest(harvest.Mend());
  try {
    HeartOfCode();
  } catch (const std::exception& e) {
    if (sPageTrouble.empty()) throw;
    throw std::runtime_error(std::string(e.what()) + " (" + sPageTrouble + ")");
  }
}

void TTavloF1::HeartOfCode() {
  uint8_t bTmpL = 0;
  MiscHousekeeping();
  UpdateWhoseTurn();
  boDataCollectedSinceLastProcessStringsFromFetchDeviceData = false;
  boChannel1Recorded = false;
  iNamedRecorded = 0;
  vChannelReadings.clear();
  FetchDeviceData(bServerWhoseTurnItIs, bTmpL);
  // A page that has no format-code line (a status page read through
  // [Channels]) fails channel 1's steps: with named channels configured
  // that error waits until they are recorded and the cycle has run to its
  // end (flush included), and is raised then as it always was.
  std::exception_ptr channel1Error;
  if (!Channel1Named()) {
    try {
      if (boDataCollectedSinceLastProcessStringsFromFetchDeviceData)
        PrelimFillDataFrmRaw(bServerWhoseTurnItIs, sDataFrmDeviceN);
      if (boDataCollectedSinceLastProcessStringsFromFetchDeviceData) CalcIntegerEquiv(bServerWhoseTurnItIs);
      if (boDataCollectedSinceLastProcessStringsFromFetchDeviceData)
        UseDataInsDataInsDatumFrmServerNArray(bServerWhoseTurnItIs);
    } catch (...) {
      if (stSettings.channels.channels.empty()) throw;
      channel1Error = std::current_exception();
    }
  }
  if (boDataCollectedSinceLastProcessStringsFromFetchDeviceData) RecordNamedChannels();
  if (boDataCollectedSinceLastProcessStringsFromFetchDeviceData && !Channel1Named() && !channel1Error)
    PlotPoints(bServerWhoseTurnItIs);
  ConsiderReviseWebPage();
  ConsiderReviseNumericalDisplay();
  BoConsiderScroll();
  if (meDataHarvest->Count() > KHarvestFlushLines - 1) ConsiderWriteToDataLogFile(true, true);
  ConsiderWriteToErrLogFile();
  liCycles = liCycles + 1;
  laCycles->SetCaption("Cycles: " + std::to_string(liCycles));
  if (channel1Error) std::rethrow_exception(channel1Error);
}

void TTavloF1::MiscHousekeeping() {
  UpdateBoDoSincesEtc();
  UpdateWhoseTurn();
}

void TTavloF1::UpdateWhoseTurn() { bServerWhoseTurnItIs = 0; }

void TTavloF1::BoConsiderScroll() {
  if (BoShouldScroll()) ScrollGraphPrepNewLines();
}

void TTavloF1::cbOperationSpeedChange() { boDebugMode = cbOperationSpeed->Checked(); }

// The how-often box is hidden for the whole run; its handlers only ever see
// the texts set at start-up.
void TTavloF1::eHowOftenChange() {}
void TTavloF1::eHowOftenEnter() { sWhatWasInEditBoxOnEntry = eHowOften->Text(); }
void TTavloF1::eHowOftenEditingDone() {}
void TTavloF1::eCodeDataInSrcChange() {}

}  // namespace tavlo
