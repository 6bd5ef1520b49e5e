// Publishing the readings: the cycle's step that keeps what the published
// endpoints tell, the start of the server, and the snapshot each answer is
// built from.
#include "app/tavlo_graph_u1.h"
#include "app/tavlou1.h"
#include "platform/Convert.h"
#include "platform/ErrorReport.h"
#include "platform/MessageBox.h"
#include "publish/PublishServer.h"

namespace tavlo {

namespace {
// The page shows this many of the newest log lines.
inline constexpr int KPublishLogLines = 20;
}  // namespace

void TTavloF1::ConsiderReviseWebPage() {
  // The cycle reaches this step only when every earlier step ran without an
  // error, so after a good fetch channel 1's record line is in the harvest
  // pane and these are the values it was made from.
  // A page read only through [Channels] may leave channel 1 without a
  // record; what the named channels recorded is told all the same.
  if (!boDataCollectedSinceLastProcessStringsFromFetchDeviceData) return;
  if (!boChannel1Recorded && iNamedRecorded == 0) return;
  TPublishedReading r;
  // Its time is put into words only when a client asks (PublishSnapshot):
  // most runs publish nothing, and the conversions cost a cycle more than
  // all the rest of this step.
  dtPublishedReading = dtNowish;
  if (boChannel1Recorded) {
    int32_t datum = 0;
    // The record step plotted this datum as a whole number, so it is one.
    if (TryStrToInt(sDatumFrmServer[1], datum)) r.channels.push_back({1, datum, bPDataTypeCode[1]});
    r.fieldTenths1 = iDatumForPlotPoint[1];
    r.fieldTenths2 = iDatumForPlotPoint[2];
  } else {
    r.hasFields = false;
  }
  const std::vector<TChannelConfig>& named = stSettings.channels.channels;
  for (size_t i = 0; i < named.size() && i < vChannelReadings.size(); ++i)
    if (vChannelReadings[i].ok)
      r.named.push_back({named[i].channel, SettingsTextAsLatin1(named[i].name), SettingsTextAsLatin1(named[i].unit),
                         vChannelReadings[i].value});
  rdPublishedReading = r;
}

void TTavloF1::StartPublishing() {
  if (stSettings.publishPort == 0 || publishServer) return;
  publishServer = new TPublishServer([this] { return PublishSnapshot(); }, this);
  const std::string why =
      publishServer->Listen(stSettings.publishBind, stSettings.publishPort, stSettings.publishHosts);
  if (why.empty()) return;
  delete publishServer;
  publishServer = nullptr;
  // Said once; the run goes on without publishing.
  Say(TSayKind::Error, "Publishing is off: Tavlo cannot listen on " + stSettings.publishBind + " port " +
                          std::to_string(stSettings.publishPort) + ". " + why);
}

TPublishSnapshot TTavloF1::PublishSnapshot() const {
  TPublishSnapshot s;
  s.reading = rdPublishedReading;
  if (s.reading) {
    s.reading->msSinceEpoch = dtPublishedReading.toMSecsSinceEpoch();
    s.reading->localTime = dtPublishedReading.toString("yyyy-MM-dd HH:mm:ss").toStdString();
  }
  s.cycles = liCycles;
  s.fetches = stats.fetches;
  s.fetchFailures = stats.fetchFailures;
  s.recordsLogged = stats.recordsLogged;
  s.recordsPending = stats.RecordsPending();
  s.errors = stats.errors;
  s.version = TAVLO_VERSION;
  s.watchedUrl = stats.watchedUrl;
  const auto& log = errLog.Lines();
  const size_t from = log.size() > KPublishLogLines ? log.size() - KPublishLogLines : 0;
  s.logLines.assign(log.begin() + static_cast<std::ptrdiff_t>(from), log.end());
  if (Tavlo_graph_f1) s.chart = Tavlo_graph_f1->imGraph->Picture();
  return s;
}

}  // namespace tavlo
