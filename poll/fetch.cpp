// Fetching the watched page.
#include <sys/stat.h>

#include <chrono>

#include "app/tavlo_readings_u1.h"
#include "app/tavlou1.h"
#include "platform/HttpClient.h"
#include "platform/RunMode.h"
#include "platform/Signals.h"
#include "poll/FetchOutcome.h"

namespace tavlo {

namespace {
bool FileThere(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Why a page that arrived whole may still hold no reading: said beside the
// error its decoding raises, which alone would only name an empty field.
std::string PageTrouble(const std::string& page, int lineCount, int fmtLine) {
  if (page.size() >= 2 && static_cast<unsigned char>(page[0]) == 0x1f && static_cast<unsigned char>(page[1]) == 0x8b)
    return "page is gzip-encoded";
  if (fmtLine >= lineCount) return "line " + std::to_string(fmtLine + 1) + " is missing";
  if (fmtLine + 1 >= lineCount) return "line " + std::to_string(fmtLine + 2) + " is missing";
  return std::string();
}
}  // namespace

void TTavloF1::FetchDeviceData(uint8_t bWhichServerL, uint8_t& bTmpL) {
  (void)bWhichServerL;
  if (!BoShouldTryToAccessDataServer()) {
    boNoErrorYet = false;
    AlertsAfterFetch(false, false);
  } else {
    ++stats.fetches;
    rdThisCycle.tried = true;
    TryToAccessDataServer(bTmpL, sDataFmtCodeN, sDataFrmDeviceN);
    stats.deviceUp = bTmpL == 0;
    rdThisCycle.good = bTmpL == 0;
    if (rdThisCycle.good) sLastFetchFailure.clear();
    if (bTmpL == 0) {
      boNoErrorYet = true;
      // A failure that had been repeating is over.
      if (errLog.FetchFailureIsLast()) errLog.EndFetchFailure(Now());
      Tavlo_readings_f1->meReadings->Add(sDataFrmDeviceN + "/" + sDataFmtCodeN);
    } else {
      boNoErrorYet = false;
    }
    AlertsAfterFetch(true, bTmpL == 0);
  }
  boDataCollectedSinceLastProcessStringsFromFetchDeviceData = boNoErrorYet;
}

bool TTavloF1::BoShouldTryToAccessDataServer() {
  if (boDebugMode) return true;
  return liCycles % wHowOftenCrude == 0;
}

// The lines are taken from the page as it was fetched, held in memory: the
// copy in TmpFrmWeb.txt is for the user, and a disk that cannot take it
// costs no reading.
void TTavloF1::TryToAccessDataServer(uint8_t& bErrCodeRet, std::string& sFmtCdRet,
                                     std::string& sDataFrmDevRet) {
  bErrCodeRet = 0;
  sPageThisCycle.clear();
  sTmpFileName = "TmpFrmWeb.txt";
  const std::string host = eLoadFromIPAddr->Text();
  // The address as asked (a password in it signs in) and as said, its
  // password and secret out: every message and published field gets the
  // second.
  const std::string sAskURL = WatchedUrlOf(host, eLoadFromPageName->Text());
  const std::string sURL = SafeToShow(sAskURL, stSettings.device);
  stats.watchedUrl = sURL;
  // With no host there is nothing to ask: the access fails without a request.
  if (host.empty()) {
    stats.NoteFailure(TFetchFailure::Other);
    NoteFetchFailure(sURL, "no host given");
    rdThisCycle.failure = TFetchFailure::Other;
    sLastFetchFailure = rdThisCycle.failureText = "no host given";
  }
  std::string page;
  const bool ok = !host.empty() && DownloadHTTP(sAskURL, sTmpFileName, page);
  if (ok) {
    meRawFromDevice->LoadFromText(page);
  } else if (FileThere(sTmpFileName)) {
    // The earlier copy stays in view, as after every access.
    meRawFromDevice->LoadFromFile(sTmpFileName);
  }
  // With no copy yet the failed fetch has been said already: the missing
  // file is not a second kind of trouble.
  if (ok) {
    auto line = [this](int i) { return i < meRawFromDevice->Count() ? meRawFromDevice->Get(i) : std::string(); };
    sFmtCdRet = line(bWhereFmtCodeIsInPageWatched);
    sDataFrmDevRet = line(bWhereFmtCodeIsInPageWatched + 1);
    sPageTrouble = PageTrouble(page, meRawFromDevice->Count(), bWhereFmtCodeIsInPageWatched);
    if (!sPageTrouble.empty()) sPageTrouble = "the page from " + sURL + ": " + sPageTrouble;
    sPageThisCycle = std::move(page);
    bErrCodeRet = 0;
  } else {
    bErrCodeRet = 1;
  }
}

bool TTavloF1::DownloadHTTP(const std::string& sURL, const std::string& TargetFile, std::string& sPageRet) {
  bool result = false;
  // The [Device] settings: a CA file, the sign-in; plain http without them
  // goes out as it always has.
  if (!deviceClient || !(deviceClient->Options() == stSettings.device))
    deviceClient = std::make_unique<THttpClient>(stSettings.device);
  THttpClient& client = *deviceClient;
  // The windows go on painting and taking input while the device answers;
  // the cycle itself waits here, so its later steps still come after the
  // fetch. With no window and no live page nothing else needs the event
  // loop meanwhile but a stop signal, which ends a blocking fetch as well
  // (and costs a poll less of Qt's own work).
  const bool blocking = Headless() && !publishServer && !deviceHub && !OnCycleReading && StopSignalFd() >= 0;
  const auto started = std::chrono::steady_clock::now();
  if (blocking)
    client.HTTPMethodUntilStop("GET", sURL, StopSignalFd());
  else
    client.HTTPMethodHandlingEvents("GET", sURL);
  rdThisCycle.fetchSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stats.fetchDurations.Observe(rdThisCycle.fetchSeconds);
  // Only the address without its password and secret is ever said; the
  // client's own words come without the secret.
  const std::string sSaidURL = SafeToShow(sURL, stSettings.device);
  // A response cut short is a failure even when its status line arrived:
  // the earlier copy of the page is better than half of a new one.
  if (client.Complete() && client.ResultCode() >= 100 && client.ResultCode() <= 299) {
    sPageRet = client.Document();
    result = true;
    try {
      client.SaveToFile(TargetFile);
    } catch (const std::exception& e) {
      Say(TSayKind::Error, std::string("The page copy was not kept (the reading was): ") + e.what());
    }
  } else if (client.Complete()) {
    stats.NoteFailure(TFetchFailure::Status);
    rdThisCycle.failure = TFetchFailure::Status;
    sLastFetchFailure = rdThisCycle.failureText = "status " + std::to_string(client.ResultCode());
    NoteFetchFailure(sSaidURL, rdThisCycle.failureText);
  } else {
    // A stop signal ends a blocking fetch before the close has begun.
    const bool stopped = Closing() || (blocking && client.ErrorText() == "abandoned");
    rdThisCycle.failure = stopped ? TFetchFailure::Other
                                  : ClassifyFetchFailure(client.Complete(), client.ResultCode(), client.ErrorText());
    stats.NoteFailure(*rdThisCycle.failure);
    sLastFetchFailure = rdThisCycle.failureText = stopped ? "abandoned: the program is closing" : client.ErrorText();
    NoteFetchFailure(sSaidURL, rdThisCycle.failureText);
  }
  return result;
}

}  // namespace tavlo
