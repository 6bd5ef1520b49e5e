// Fetching the watched page.
#include "app/tavlo_readings_u1.h"
#include "app/tavlou1.h"
#include "platform/HttpClient.h"
#include "text/DoneWithLib.h"

namespace tavlo {

void TTavloF1::FetchDeviceData(uint8_t bWhichServerL, uint8_t& bTmpL) {
  (void)bWhichServerL;
  if (!BoShouldTryToAccessDataServer()) {
    boNoErrorYet = false;
  } else {
    ++liFetches;
    TryToAccessDataServer(bTmpL, sDataFmtCodeN, sDataFrmDeviceN);
    if (bTmpL == 0) {
      boNoErrorYet = true;
      // A failure that had been repeating is over.
      if (boLastLogNoteIsFetch) EndRepeatInLog();
      Tavlo_readings_f1->meReadings->Add(sDataFrmDeviceN + "/" + sDataFmtCodeN);
    } else {
      ++liFetchFailures;
      boNoErrorYet = false;
    }
  }
  boDataCollectedSinceLastProcessStringsFromFetchDeviceData = boNoErrorYet;
}

bool TTavloF1::BoShouldTryToAccessDataServer() {
  if (boDebugMode) return true;
  return liCycles % wHowOftenCrude == 0;
}

void TTavloF1::TryToAccessDataServer(uint8_t& bErrCodeRet, std::string& sFmtCdRet,
                                     std::string& sDataFrmDevRet) {
  bErrCodeRet = 0;
  sTmpFileName = "TmpFrmWeb.txt";
  const std::string host = eLoadFromIPAddr->Text();
  std::string sURL = host;
  if (!host.empty() && host.back() != '/' && host.back() != '\\') sURL += "/";
  sURL += eLoadFromPageName->Text();
  sSaveToFileSuffixPlusExtn = eSaveTo->Text() + "-" + SBuildQelDateTime(Now(), 7) + eExten->Text();
  // With no host there is nothing to ask: the access fails without a request.
  if (host.empty()) NoteFetchFailure(sURL, "no host given");
  const bool ok = !host.empty() && DownloadHTTP(sURL, sTmpFileName);
  const std::string status = ok ? "Success! " + sSaveToFileSuffixPlusExtn : "Failed. Tried to access: " + sURL;
  meRawFromDevice->LoadFromFile(sTmpFileName);
  if (status.compare(0, 3, "Suc") == 0) {
    auto line = [this](int i) { return i < meRawFromDevice->Count() ? meRawFromDevice->Get(i) : std::string(); };
    sFmtCdRet = line(bWhereFmtCodeIsInPageWatched);
    sDataFrmDevRet = line(bWhereFmtCodeIsInPageWatched + 1);
    bErrCodeRet = 0;
  } else {
    bErrCodeRet = 1;
  }
}

bool TTavloF1::DownloadHTTP(const std::string& sURL, const std::string& TargetFile) {
  (void)TargetFile;
  bool result = false;
  THttpClient client;
  // The windows go on painting and taking input while the device answers;
  // the cycle itself waits here, so its later steps still come after the
  // fetch.
  client.HTTPMethodHandlingEvents("GET", sURL);
  // A response cut short is a failure even when its status line arrived:
  // the earlier copy of the page is better than half of a new one.
  if (client.Complete() && client.ResultCode() >= 100 && client.ResultCode() <= 299) {
    client.SaveToFile(sTmpFileName);
    result = true;
  } else if (client.Complete()) {
    NoteFetchFailure(sURL, "status " + std::to_string(client.ResultCode()));
  } else {
    NoteFetchFailure(sURL, Closing() ? "abandoned: the program is closing" : client.ErrorText());
  }
  return result;
}

}  // namespace tavlo
