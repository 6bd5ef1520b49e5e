#pragma once
// The main window. It holds all of the program's state; its methods live in
// the folder of the subsystem they belong to (app, poll, decode, graph,
// datalog).
#include <array>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alert/AlertEngine.h"
#include "alert/AlertNotifier.h"
#include "alert/AlertRunner.h"
#include "app/RunStats.h"
#include "app/Settings.h"
#include "datalog/ErrorLog.h"
#include "datalog/Harvest.h"
#include "platform/Clock.h"
#include "platform/Color.h"
#include "platform/Controls.h"
#include "platform/Form.h"
#include "platform/HttpClient.h"
#include "platform/Image.h"
#include "platform/IniFile.h"
#include "platform/Memo.h"
#include "platform/TextFile.h"
#include "platform/Timer.h"
#include "poll/CycleReading.h"
#include "poll/DeviceHub.h"
#include "publish/MqttPublisher.h"
#include "publish/PublishFormats.h"

namespace tavlo {

class TPublishServer;
class TDevicesWindow;

inline constexpr const char* Vers = "08 Sep 18";
inline constexpr const char* KMainCaption = "Tavlo- Harvest data from HTTP server. Ver: 08 Sep 18";
inline constexpr const char* KIniFileName = "Tavloini.txt";

inline constexpr int KParamIndexMax = 7;
inline constexpr int KChannelInServerMax = 7;
inline constexpr int KDeviceIndexMax = 0;
inline constexpr uint8_t bWhichDevice = 0;
inline constexpr size_t KLenFieldFrmServerMax = 10;

// The harvest pane holds this many lines before a cycle flushes it.
inline constexpr int KHarvestFlushLines = 30;
// The log pane keeps this many of its newest lines.
inline constexpr int KLogPaneLines = KErrLogLinesKept;
// The raw-page pane holds no more of a page than its first lines: far beyond
// the furthest format-code line (255) and its data line.
inline constexpr int KRawPageMaxLines = 2000;

using TParamArray8 = std::array<uint8_t, KParamIndexMax + 1>;

class TTavloF1 : public TForm {
public:
  TTavloF1();
  ~TTavloF1() override;

  // --- Controls (layout in tavlou1_layout.cpp) ---
  TButton* buQuit;
  TLabel* laTmp;
  TLabel* laCycles;
  TButton* Button1;
  TButton* buAppendNS3;
  TButton* buOpenNS3;
  TButton* buFileCloseNS3;
  TEdit* eLoadFromIPAddr;
  TLabel* laPgtoWatchTxt;
  TEdit* eLoadFromPageName;
  TLabel* laWatchedPg;
  TEdit* eCodeDataInSrc;
  TLabel* laWhereFmtPlusDataInSrc;
  TEdit* eSaveTo;
  TEdit* eExten;
  TLabel* Label1;
  TLabel* laTimeFrom;
  TEdit* eTimeFrmHr;
  TLabel* laTimeTo;
  TEdit* eTimeToHr;
  TLabel* laTimeTo1;
  TLabel* Label2;
  TCheckBox* cbOperationSpeed;
  TMemo* meDataHarvest;
  TLabel* laKludge2;
  TLabel* laMeDataHarvestTxt;
  TLabel* laMeDataHarvestTxt2;
  TMemo* meLog;
  TEdit* eHowOften;
  TLabel* laHowOftenTxt;
  TMemo* meRawFromDevice;
  TLabel* laHistory;
  TLabel* laSynapseURL;
  TTimer* Timer1;

  // --- State ---
  bool boMainFormActivateExecutedAlready = false;
  int32_t liCycles = 0;
  TDateTime dtNowish;
  TDateTime dtTmp;
  bool boNoErrorYet = false;
  bool boDebugMode = false;
  bool boDataCollectedSinceLastProcessStringsFromFetchDeviceData = false;
  uint8_t bParamsInUse = 0;
  uint8_t bServerWhoseTurnItIs = 0;
  int32_t iGraphWidth = 0, iGraphHeight = 0, iGraphWidthM1 = 0;
  TColor clGraphBg = 0, clGraphMnB = 0, clGraphHHB = 0;
  std::array<uint8_t, KDeviceIndexMax + 1> bFmtCode{};
  TParamArray8 bPDataTypeCode{};
  std::array<uint16_t, KParamIndexMax + 1> wPltOffset{};
  std::array<double, KParamIndexMax + 1> rPltScale{};
  std::array<TColor, KParamIndexMax + 1> clPColor{};
  std::array<std::string, KParamIndexMax + 1> sDatumFrmServer;
  std::array<int32_t, KParamIndexMax + 1> iDatumForPlotPoint{};
  uint16_t wHowOftenCrude = 0;
  std::string sHowOftenCrude;
  std::string sWhatWasInEditBoxOnEntry;
  uint8_t bWhereFmtCodeIsInPageWatched = 0;
  uint8_t bHrStrt = 0, bHrLast = 0;
  int32_t iWPsReL = 0, iWPsReT = 0, iWPsReW = 0, iWPsReH = 0;
  int32_t iWPsGrL = 0, iWPsGrT = 0, iWPsGrW = 0, iWPsGrH = 0;
  std::unique_ptr<TIniFile> dfIniFile;
  // The settings file could not be read at start; it is then not written at close.
  bool boSettingsUnreadable = false;
  std::unique_ptr<TBitmap> bitmapGraph;
  std::string sTmp;
  uint8_t bTmp = 0;
  // Fetch
  std::string sTmpFileName;
  std::string sDataFmtCodeN;
  std::string sDataFrmDeviceN;
  // Time bars
  uint16_t wDtDay = 0, wDtHH = 0, wDtMM = 0;
  uint8_t bCurrDay = 0, bCurrHH = 0;
  bool boHHBarDoneThisHH = false;
  bool boMidnightBarDoneToday = false;
  // Data log
  std::string sPathNS4;
  std::string sFileNameNS4;
  TTextFile dfHndlNS4;
  // The road of the harvest pane's lines to the data log: the journal that
  // keeps them safe, what it holds, the pane's bound, the counts.
  THarvest harvest;
  // Lines the journal took ahead of the pane, which the pane's hook skips.
  int iHarvestLinesKept = 0;
  // What was wrong with the page this cycle fetched, if anything.
  std::string sPageTrouble;
  // The page this cycle fetched, as it arrived, for the named channels;
  // empty when the fetch failed.
  std::string sPageThisCycle;
  // This cycle's readings of the named channels, in the order of
  // stSettings.channels.channels; empty when nothing was collected.
  std::vector<TChannelReading> vChannelReadings;
  // Channel 1's format-code record was made this cycle.
  bool boChannel1Recorded = false;
  // With named channels, a page without a format-code line leaves channel 1
  // uncut; said once a run.
  bool boChannel1NoFmtCodeSaid = false;
  // Record lines the named channels made this cycle.
  int iNamedRecorded = 0;
  // Channels whose rounded reading has been said this run, one bit each.
  uint32_t liRoundedSaid = 0;

  // The settings as read at start.
  TSettings stSettings;
  // The log pane's lines and the error log file (datalog/messageroad.cpp).
  TErrorLog errLog;
  bool boErrLogFailureSaid = false;
  // What the run has done, for the published counters.
  TRunStats stats;


  // --- Publishing (publish/) ---
  TPublishServer* publishServer = nullptr;  // only while listening; a child of the form
  // What the last recorded cycle gave; none before the first good fetch.
  std::optional<TPublishedReading> rdPublishedReading;
  // The time of the cycle that made it; its fields are filled from this.
  TDateTime dtPublishedReading;

  // --- MQTT (publish/MqttPublisher.h, wired in app/mqtt.cpp) ---
  // None without an [MQTT] section that is all good.
  std::unique_ptr<TMqttPublisher> mqtt;

  // --- Alerts (alert/, wired in app/alerts.cpp) ---
  // None of them when [Alerts] asks for nothing.
  std::unique_ptr<TAlertEngine> alertEngine;
  std::unique_ptr<TAlertRunner> alertRunner;  // only with Run=
  std::unique_ptr<TAlertNotifier> alertNotifier;

  // --- This cycle's reading, as one value (built by the cycle's steps) ---
  // What the fetch and the record steps of this cycle found; handed to
  // everyone who uses a reading.
  TCycleReading rdThisCycle;
  // The last cycle that recorded anything; none before.
  std::optional<TCycleReading> rdLastReading;
  // Why the last fetch failed, in the client's words; empty after a good one.
  std::string sLastFetchFailure;
  bool boReadingHandedOn = false;
  // Hands this cycle's reading to whoever is told of it; once a cycle.
  void HandOnReading();
  // Told of each cycle's reading once the cycle has run (MQTT, the devices
  // window), and of each device heard.
  std::function<void(const TCycleReading&)> OnCycleReading;
  std::function<void(const THubHeard&)> OnDeviceHeard;
  std::function<void()> OnDevicesStarted;

  // --- The devices of the devices/ folder (app/devices.cpp) ---
  // None without device files.
  std::unique_ptr<TDeviceHub> deviceHub;
  // The first device's client, kept from one fetch to the next so that the
  // device's connection is too; new when its [Device] settings change.
  std::unique_ptr<THttpClient> deviceClient;
  // False for a one-off fetch of the first device alone (--once).
  bool boDevicesWanted = true;
  // Each device's own Run= and the kinds of its trouble open on the road.
  std::vector<std::unique_ptr<TAlertRunner>> vDeviceAlertRunners;
  std::vector<std::set<std::string>> vDeviceKindsOpen;
  void StartDevices();
  void HearDevice(THubHeard heard);
  // Ends every device (its fetch abandoned, its lines written) in well under
  // a second.
  void StopDevices();
  // Every device as it stands now, the first device first.
  std::vector<TDeviceView> DeviceViews() const;

  // --- The devices' cards (app/devices.cpp, app/DevicesWindow.h) ---
  // With devices: the devices window (not headless; a window of its own,
  // deleted with the form), and the recent points of the live page's cards,
  // the window's own while there is one.
  TDevicesWindow* devicesWindow = nullptr;
  TRecentReadings recentReadings;
  void StartDeviceCards();
  // A device's fetch, recorded or not, and whether its view changed.
  void TellDeviceCards(const TCycleReading& r, bool viewChanged);
  const TRecentReadings& RecentReadings() const;

  // --- Lifecycle (app/) ---
  void FormCreate();
  void FormActivate() override;
  void FormCloseQuery(bool& CanClose) override;
  void FormClose(TCloseAction& CloseAction) override;
  void FormResize() override;
  void buQuitClick();
  // Opens tavlo-history on this run's data log, following it.
  void laHistoryClick();
  void Sm(const std::string& sTmpL);

  // --- Settings (app/tavlou1_settings.cpp) ---
  void ReadSettings();
  void WriteSettings();

  // --- Polling cycle (poll/) ---
  void Timer1Timer();
  void HeartOfCode();
  void MiscHousekeeping();
  void UpdateWhoseTurn();
  void cbOperationSpeedChange();
  void eHowOftenChange();
  void eHowOftenEditingDone();
  void eHowOftenEnter();
  void eCodeDataInSrcChange();
  bool BoShouldTryToAccessDataServer();
  void TryToAccessDataServer(uint8_t& bErrCodeRet, std::string& sFmtCdRet, std::string& sDataFrmDevRet);
  // Keeps the body in `sPageRet` and a copy in TargetFile.
  bool DownloadHTTP(const std::string& sURL, const std::string& TargetFile, std::string& sPageRet);

  // --- Decoding (decode/) ---
  void PrelimFillDataFrmRaw(uint8_t bWhichServerL, const std::string& sDataFrmDeviceL);
  void CalcIntegerEquiv(uint8_t bWhichServerL);
  void UseDataInsDataInsDatumFrmServerNArray(uint8_t bWhichServerL);
  // [Channels] names channel 1: its record then comes from its reader, and
  // the page is not cut at all.
  bool Channel1Named() const;
  // Reads every named channel from this cycle's page and records, shows and
  // plots each reading; failed readings are said together, once.
  void RecordNamedChannels();
  // A record line in the data log's layout: stamp, channel, datum, cycles.
  std::string RecordLine(int channel, const std::string& datum) const;

  // --- Graph (graph/) ---
  void SetUpGraph();
  void ShowLegend();
  int32_t IScaledForPlotting(int32_t iToPlot, uint8_t bTypeOfSource);
  void PlotPixel(int32_t iYValue, uint8_t bTypeOfSource, TColor clColorForPixel);
  void PlotOnGraphOf16A11(uint8_t bTypeOfSource, uint8_t bPlaceInArrayFromHarvest, const std::string& sRawData);
  void PlotPoints(uint8_t bWhichServerL);
  // A named channel's number, in tenths, in the channel's own slot and colour.
  void PlotNamedChannel(int channel, const std::string& value);
  void InitBoDoSincesEtc();
  void UpdateBoDoSincesEtc();
  bool BoShouldScroll();
  void ScrollGraphPrepNewLines();

  // --- Data log (datalog/) ---
  void ConsiderWriteToDataLogFile(bool boTrimEndsL, bool boSkipEmptyLines);
  void WriteHarvestToDataLog(bool boTrimEndsL, bool boSkipEmptyLines);
  void BoundHarvestPane();
  void FileOpenRewriteOrAppendNS4(const std::string& sPathNS4L, const std::string& sFileNameNS4L,
                                  TTextFile& dfHndlNS4L, uint8_t& bErrCodeNS4L);
  void LineToFileNS4(const std::string& sToGoToDiskFileNS4, TTextFile& dfHndlNS4L);
  void FileCloseNS4(TTextFile& dfHndlNS4L, uint8_t& bErrCodeNS4L);
  // At the first activation, before the pane gets its header: writes out
  // what a killed run left in the journal and starts this run's.
  void StartHarvestJournal();
  // A cycle's record lines, kept in the journal in one write, then shown.
  // The cycle's flush: a failure is said, and the cycle goes on.
  void FlushHarvestInCycle();
  void AddRecordLines(const std::vector<std::string>& lines);
  // Says what the harvest reported and brings the published counts up to date.
  void HearHarvest(const THarvestNotes& notes);

  // --- Publishing (publish/, settings in app/tavlou1_settings.cpp) ---
  void StartPublishing();
  TPublishSnapshot PublishSnapshot() const;

  // --- MQTT (app/mqtt.cpp) ---
  void StartMqtt();
  // After every fetch of a device: what it gave, pushed to the broker.
  void MqttAfterCycle(const TCycleReading& r);
  // At the close: offline said and the broker let go.
  void StopMqtt();

  // --- Alerts (app/alerts.cpp) ---
  void StartAlerts();
  // After the fetch step: whether a fetch was tried and brought a page.
  void AlertsAfterFetch(bool tried, bool good);
  // After the record steps: this cycle's recorded readings.
  void AlertsFromReadings();
  // Each raise and clear: said on the message road, run, notified.
  void SayAlerts(std::vector<TAlertEvent> events);
  // Raises and clears said so far: each is a kind of its own on the road.
  int64_t liAlertsSaid = 0;

  // --- The message road, log pane and error log (datalog/messageroad.cpp) ---
  enum class TSayKind {
    Error,         // counted in the errors
    FetchFailure,  // counted in the errors and the failed fetches
    Notice,        // logged only: news, not trouble
    Alert,         // logged only, not counted: a watched condition that is not an error of the program's
  };
  // The one road of every message the program raises: a time-stamped line
  // in meLog and the error log, on stderr as well in a headless run, the
  // counters, and a box with `boxText` when it is not empty and boxes are
  // shown. Repeats of a kind are collapsed (see datalog/ErrorLog.h): the
  // kind is `sKindKeyL` ("channel:5", "datalog-write"), or when that is
  // empty the TSayKind and the text with its numbers and quoted texts left
  // out. The sink owns the prefixes: the texts come without them. Never
  // waits, never raises.
  void Say(TSayKind kind, const std::string& sLogTextL, const std::string& sBoxTextL = std::string(),
           const std::string& sKindKeyL = std::string());
  // The trouble of that kind is over: its repeats are counted out now, and
  // the next message of the kind is written anew.
  void SayOver(const std::string& sKindKeyL);
  void NoteFetchFailure(const std::string& sURL, const std::string& sWhyL);
  // Appends the log's new lines to the error log file; never raises.
  void ConsiderWriteToErrLogFile();

protected:
  TCloseAction DefaultCloseAction() const override { return TCloseAction::caFree; }
  void closeEvent(QCloseEvent* e) override;
  bool CloseCanGoOnNow() override;

private:
  void BuildLayout();
  void AddHarvestHeader();
  // Local routines of HeartOfCode.
  void FetchDeviceData(uint8_t bWhichServerL, uint8_t& bTmpL);
  void BoConsiderScroll();
  void ConsiderReviseWebPage();
  void ConsiderReviseNumericalDisplay() {}
  // Local routines of UseDataInsDataInsDatumFrmServerNArray.
  void PrelimConvertDataToUsefulForms(const std::string& sDataFrmDeviceL);
  void ConvertOneDatumToUsefulForms(uint8_t bWhichServerL, const std::string& sDataFrmDeviceL) {
    (void)bWhichServerL;
    (void)sDataFrmDeviceL;
  }
};

class TTavlo_readings_f1;
class TTavlo_graph_f1;

extern TTavloF1* Tavlof1;
extern TTavlo_readings_f1* Tavlo_readings_f1;
extern TTavlo_graph_f1* Tavlo_graph_f1;

// Creates the main, readings and graph windows in that order, as the program
// does at start; the main window's FormCreate runs here.
void CreateTavloForms();
void DestroyTavloForms();

}  // namespace tavlo
