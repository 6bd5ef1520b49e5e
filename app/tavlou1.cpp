#include "app/tavlou1.h"

#include <QApplication>
#include <QCloseEvent>
#include <cstdio>

#include "app/DevicesWindow.h"
#include "app/HistoryViewer.h"
#include "app/tavlo_graph_u1.h"
#include "app/tavlo_readings_u1.h"
#include "platform/Convert.h"
#include "platform/ErrorReport.h"
#include "platform/Errors.h"
#include "platform/HttpClient.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "platform/RunMode.h"
#include "platform/Signals.h"

namespace tavlo {

TTavloF1* Tavlof1 = nullptr;
TTavlo_readings_f1* Tavlo_readings_f1 = nullptr;
TTavlo_graph_f1* Tavlo_graph_f1 = nullptr;

namespace {
inline constexpr const char* KHowOftenMessage =
    "Invalid value (non integer) value found in ini file for the \"HowOften\"(Crude) edit box. "
    "Replacing with 3. Feel free to change again. If you will enter an integer. Err16a13d";
}

void CreateTavloForms() {
  Tavlof1 = new TTavloF1();
  Tavlo_readings_f1 = new TTavlo_readings_f1();
  Tavlo_graph_f1 = new TTavlo_graph_f1();
}

void DestroyTavloForms() {
  delete Tavlo_graph_f1;
  delete Tavlo_readings_f1;
  delete Tavlof1;
  Tavlo_graph_f1 = nullptr;
  Tavlo_readings_f1 = nullptr;
  Tavlof1 = nullptr;
}

TTavloF1::TTavloF1() : TForm("Tavlof1") {
  setWindowTitle("Tavlof1");
  BuildLayout();
  // Errors that leave a handler take the same road as every other message.
  SetMessageRoad([this](const std::string& text, bool box) {
    Say(TSayKind::Error, "Error: " + text, box ? text : std::string());
  });
  errLog.OnLine = [this](const std::string& line) { meLog->Add(line); };
  // Headless, stderr is what a service's journal shows.
  errLog.EchoTo(Headless() ? stderr : nullptr);
  // Whatever a cycle raised is in the error log file before the next tick.
  Timer1->OnTickEnd = [this] { ConsiderWriteToErrLogFile(); };
  FormCreate();
}

TTavloF1::~TTavloF1() {
  delete devicesWindow;
  SetMessageRoad(nullptr);
}

void TTavloF1::FormCreate() {
  for (QWidget* w : std::initializer_list<QWidget*>{
           eExten, Label1, laKludge2, Button1, eHowOften, laHowOftenTxt, laMeDataHarvestTxt,
           laMeDataHarvestTxt2, laWhereFmtPlusDataInSrc, eCodeDataInSrc, eSaveTo, laTimeFrom,
           eTimeFrmHr, laTimeTo, eTimeToHr, laTimeTo1, Label2})
    w->hide();
  laTmp->SetCaption("Welcome");
  buOpenNS3->hide();
  buAppendNS3->hide();
  buFileCloseNS3->hide();
  dtNowish = Now();
  boMainFormActivateExecutedAlready = false;
  liCycles = 0;
  InitBoDoSincesEtc();
  boNoErrorYet = true;
  QCoreApplication::setApplicationName("Tavlo");
  setWindowTitle(KMainCaption);
  Timer1->SetEnabled(false);
  Timer1->SetInterval(6000);
  meLog->SetMaxLines(KLogPaneLines);
  iGraphWidth = 700;
  iGraphHeight = 200;
  iGraphWidthM1 = iGraphWidth - 1;
  bParamsInUse = 3;
  clGraphBg = 0xFFFFFF;
  clGraphMnB = 0xFF00FF;
  clGraphHHB = 0x808080;
  boDebugMode = false;
  ReadSettings();  // also sets bFmtCode[0] and releases the file
  wHowOftenCrude = HowOftenFrom(sHowOftenCrude);
  if (wHowOftenCrude == 0) {
    Sm(KHowOftenMessage);
    wHowOftenCrude = 3;
    eHowOften->SetText("3");
  }
  sWhatWasInEditBoxOnEntry = eHowOften->Text();
}

void TTavloF1::FormActivate() {
  ShowLegend();
  if (boMainFormActivateExecutedAlready) return;
  meLog->Clear();
  // What start-up said (the settings' messages) stays in view.
  for (const std::string& line : errLog.Lines()) meLog->Add(line);
  meRawFromDevice->Clear();
  meDataHarvest->Clear();
  StartHarvestJournal();
  AddHarvestHeader();
  Tavlo_readings_f1->SetBounds(iWPsReL, iWPsReT, iWPsReW, iWPsReH);
  Tavlo_graph_f1->SetBounds(iWPsGrL, iWPsGrT, iWPsGrW, iWPsGrH);
  TMemo* readings = Tavlo_readings_f1->meReadings;
  readings->Clear();
  readings->Add("One moment please.");
  readings->Add("Raw data and format code returned by server...");
  readings->Add("One moment please...");
  SetUpGraph();
  StartAlerts();
  Timer1->SetEnabled(true);
  boMainFormActivateExecutedAlready = true;
  StartPublishing();
  StartDevices();
  StartMqtt();
  ConsiderWriteToErrLogFile();
}

void TTavloF1::FormCloseQuery(bool& CanClose) { CanClose = true; }

void TTavloF1::FormClose(TCloseAction& CloseAction) {
  (void)CloseAction;
  try {
    ConsiderWriteToDataLogFile(true, true);
    // A data log that cannot be made raises nothing; its lines are still out.
    if (harvest.LogInTrouble() && (meDataHarvest->Count() > 0 || harvest.Dropped() > 0))
      throw EInOutError(harvest.LogTrouble());
  } catch (const std::exception& e) {
    if (!StopSignalled()) {
      // The window stays open with the lines that did not reach the log, and
      // the polling goes on.
      Timer1->SetEnabled(true);
      throw;
    }
    // A stop is not refused. What the journal holds the next start writes;
    // what it does not hold is said as lost, never as safe.
    std::string text = "Error: " + std::string(e.what()) + ".";
    for (const THarvestNote& note : harvest.AtClose(meDataHarvest->Count()).notes) text += " " + note.text;
    Say(TSayKind::Error, text);
    // Headless, the road has put it on stderr already.
    if (!Headless()) std::fprintf(stderr, "tavlo: %s\n", text.c_str());
  }
  // Offline is said first: at a stop it is the one thing the broker's
  // subscribers can still be told, and it takes no time.
  StopMqtt();
  StopDevices();
  // Nothing is fetched any more: the device's kept connection goes now.
  deviceClient.reset();
  WriteSettings();
  errLog.EndRepeat(Now());
  ConsiderWriteToErrLogFile();
  // A box the close itself raised holds no stop: its text is in the log.
  if (StopSignalled()) CloseMessageBoxes();
}

// Whoever asks the program to end (a user at the Quit button, a shutdown's
// signal) is not going to answer a box or wait for a silent device: each
// open box is closed as if OK had been pressed and a fetch in progress is
// abandoned, now, even when a close is already under way.
void TTavloF1::closeEvent(QCloseEvent* e) {
  CloseMessageBoxes();
  AbortHttpTransfers();
  // The other devices' fetches are abandoned now too; their threads write
  // their lines while the close goes on.
  if (deviceHub) deviceHub->RequestStop();
  TForm::closeEvent(e);
}

// The close is final: no cycle starts once it has begun, so none can come
// after the final flush. A cycle in progress (its fetch abandoned, its box
// closed) runs to its end first, so that its record line is flushed too;
// the close then goes on from outside the cycle, never inside it.
bool TTavloF1::CloseCanGoOnNow() {
  if (!Timer1->InTick()) {
    Timer1->StopThen(nullptr);
    return true;
  }
  Timer1->StopThen([this] { FinishClose(); });
  return false;
}

void TTavloF1::FormResize() {}

void TTavloF1::buQuitClick() { close(); }

void TTavloF1::laHistoryClick() {
  const std::string log = WorkDir() + (WorkDir().ends_with('/') ? "" : "/") + KDataLogFileName;
  if (const std::string why = StartHistoryViewer(log); !why.empty()) Say(TSayKind::Error, why);
}

// The box shows and the caller goes on at once, as it would after OK: no box
// holds the polling back, and the text is logged for whoever was away. The
// developer's prefix is the box's; the log and stderr have their own.
void TTavloF1::Sm(const std::string& sTmpL) {
  Say(TSayKind::Error, sTmpL, std::string("debug- ") + Vers + ": " + sTmpL);
}

}  // namespace tavlo
