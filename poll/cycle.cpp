// The polling cycle: one run of fixed steps per timer tick.
#include "app/tavlou1.h"
#include "decode/Support_SRS.h"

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
    // What the cycle did find is handed on all the same.
    HandOnReading();
    // A page that came whole and still raised an error gave no reading.
    if (boDataCollectedSinceLastProcessStringsFromFetchDeviceData) stats.NoteUndecodedPage(liCycles);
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
  rdThisCycle = TCycleReading{};
  rdThisCycle.device = KMainDeviceName;
  rdThisCycle.time = dtNowish;
  rdThisCycle.msSinceEpoch = dtNowish.toMSecsSinceEpoch();
  rdThisCycle.cycle = liCycles;
  boReadingHandedOn = false;
  FetchDeviceData(bServerWhoseTurnItIs, bTmpL);
  const bool collected = boDataCollectedSinceLastProcessStringsFromFetchDeviceData;
  // Channel 1 is cut from the page by position only when the page has the
  // format-code line that says how. Without named channels that is the only
  // reading there is, and a page without the line is an error each cycle;
  // with them a page without it (a status page read through [Channels]) is
  // simply one that channel 1 does not read, said once.
  bool channel1Cut = !Channel1Named();
  if (channel1Cut && collected && !stSettings.channels.channels.empty() && FormatCodeOf(sDataFmtCodeN) == 255) {
    channel1Cut = false;
    if (!boChannel1NoFmtCodeSaid) {
      boChannel1NoFmtCodeSaid = true;
      Say(TSayKind::Notice, "channel 1 reads no format code on this page");
    }
  }
  // A failure of channel 1's steps with named channels configured waits
  // until they are recorded and the cycle has run to its end (flush
  // included), and is raised then as it always was.
  std::exception_ptr channel1Error;
  if (channel1Cut) {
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
  if (boDataCollectedSinceLastProcessStringsFromFetchDeviceData && channel1Cut && !channel1Error)
    PlotPoints(bServerWhoseTurnItIs);
  if (boDataCollectedSinceLastProcessStringsFromFetchDeviceData) AlertsFromReadings();
  ConsiderReviseWebPage();
  ConsiderReviseNumericalDisplay();
  BoConsiderScroll();
  HandOnReading();
  if (meDataHarvest->Count() > KHarvestFlushLines - 1) FlushHarvestInCycle();
  ConsiderWriteToErrLogFile();
  liCycles = liCycles + 1;
  laCycles->SetCaption("Cycles: " + std::to_string(liCycles));
  if (channel1Error) std::rethrow_exception(channel1Error);
}

// Once a cycle, whatever its steps came to: a cycle that fetched nothing
// hands on nothing.
void TTavloF1::HandOnReading() {
  if (boReadingHandedOn || !rdThisCycle.tried) return;
  boReadingHandedOn = true;
  if (rdThisCycle.good && !rdThisCycle.Recorded() && !rdThisCycle.failure) rdThisCycle.failure = TFetchFailure::Decode;
  if (rdThisCycle.Recorded()) rdLastReading = rdThisCycle;
  // Its state, its alerts or its values may have changed every cycle.
  TellDeviceCards(rdThisCycle, true);
  if (OnCycleReading) OnCycleReading(rdThisCycle);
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
