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

// How the named channels are published; the same every time, since
// [Channels] is read once.
std::vector<TChannelMetric> MetricsOfChannels(const std::vector<TChannelConfig>& channels) {
  std::vector<TChannelMetricSpec> specs;
  for (const TChannelConfig& c : channels) specs.push_back({c.channel, c.unit, c.metric});
  return ChannelMetrics(specs);
}

// Each named channel of the reading under the metric its settings give it.
void NameMetrics(TPublishedReading& r, const std::vector<TChannelConfig>& channels) {
  if (r.named.empty()) return;
  const std::vector<TChannelMetric> metrics = MetricsOfChannels(channels);
  for (TPublishedNamedChannel& c : r.named)
    for (size_t i = 0; i < channels.size(); ++i)
      if (channels[i].channel == c.channel) {
        c.metric = metrics[i].name;
        c.scale = metrics[i].scale;
        c.offset = metrics[i].offset;
      }
}
}  // namespace

TPublishedReading PublishedReadingOf(const TCycleReading& reading) {
  TPublishedReading r;
  r.msSinceEpoch = reading.msSinceEpoch;
  r.hasFields = reading.hasFields;
  r.fieldTenths1 = reading.fieldTenths1;
  r.fieldTenths2 = reading.fieldTenths2;
  for (const TChannelValue& c : reading.channels) {
    if (!c.ok) continue;
    if (c.dataTypeCode != 0) {
      int32_t datum = 0;
      if (TryStrToInt(c.value, datum)) r.channels.push_back({c.channel, datum, c.dataTypeCode});
    } else {
      r.named.push_back({c.channel, SettingsTextAsLatin1(c.name), SettingsTextAsLatin1(c.unit), c.value});
    }
  }
  return r;
}

void TTavloF1::ConsiderReviseWebPage() {
  // The cycle reaches this step only when every earlier step ran without an
  // error, so after a good fetch channel 1's record line is in the harvest
  // pane and these are the values it was made from.
  // A page read only through [Channels] may leave channel 1 without a
  // record; what the named channels recorded is told all the same.
  if (!boDataCollectedSinceLastProcessStringsFromFetchDeviceData) return;
  if (!boChannel1Recorded && iNamedRecorded == 0) {
    stats.NoteUndecodedPage(liCycles);
    return;
  }
  TPublishedReading r;
  // Its time is put into words only when a client asks (PublishSnapshot):
  // most runs publish nothing, and the conversions cost a cycle more than
  // all the rest of this step.
  dtPublishedReading = dtNowish;
  r = PublishedReadingOf(rdThisCycle);
  rdPublishedReading = r;
}

void TTavloF1::StartPublishing() {
  if (stSettings.publishPort == 0 || publishServer) return;
  publishServer = new TPublishServer([this] { return PublishSnapshot(); }, this);
  // A flood is trouble of the host's, said once while it lasts.
  publishServer->OnFlood([this](const std::string& text) { Say(TSayKind::Error, "Publishing: " + text); });
  const std::string why =
      publishServer->Listen(stSettings.publishBind, stSettings.publishPort, stSettings.publishHosts);
  if (why.empty()) {
    // A channel's metric name that cannot be used is said once, with what
    // the channel is published as instead; each channel's is a kind of its
    // own, never folded into another's for differing only in its number.
    for (const TChannelMetric& m : MetricsOfChannels(stSettings.channels.channels))
      if (!m.problem.empty()) Say(TSayKind::Error, m.problem, std::string(), "settings: " + m.problem);
    return;
  }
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
  s.recordsLost = stats.recordsLost;
  s.recordsPending = stats.RecordsPending();
  s.errors = stats.errors;
  if (s.reading) NameMetrics(*s.reading, stSettings.channels.channels);
  s.deviceUp = stats.deviceUp;
  if (mqtt) s.mqtt = mqtt->Counts();
  s.failuresByReason = stats.failuresByReason;
  s.fetchDurations = stats.fetchDurations;
  s.process = ReadProcessFacts();
  s.version = TAVLO_VERSION;
  // Before the first fetch the address is the one the settings built.
  s.watchedUrl = UrlWithoutPassword(stats.watchedUrl);
  const auto& log = errLog.Lines();
  const size_t from = log.size() > KPublishLogLines ? log.size() - KPublishLogLines : 0;
  s.logLines.assign(log.begin() + static_cast<std::ptrdiff_t>(from), log.end());
  if (Tavlo_graph_f1) s.chart = Tavlo_graph_f1->imGraph->Picture();
  if (alertEngine) {
    for (const TAlertState& a : alertEngine->States())
      s.alerts.push_back({AlertKindWord(a.kind), a.channel, a.active, a.text});
    s.alertsRaised = alertEngine->RaisedTotal();
  }
  if (deviceHub) {
    for (size_t i = 0; i < deviceHub->Count(); ++i) {
      const TDeviceView& v = deviceHub->View(i);
      const TDeviceStats& st = deviceHub->Stats(i);
      TPublishedDevice d;
      d.name = v.name;
      if (v.last) {
        d.reading = PublishedReadingOf(*v.last);
        d.reading->localTime = v.last->time.toString("yyyy-MM-dd HH:mm:ss").toStdString();
        NameMetrics(*d.reading, deviceHub->Settings(i).channels.channels);
      }
      d.up = st.up;
      d.fetches = st.fetches;
      d.fetchFailures = st.fetchFailures;
      d.recordsLogged = st.recordsLogged;
      d.recordsPending = st.recordsMade - st.recordsLogged;
      d.recordsLost = st.recordsLost;
      d.failuresByReason = st.failuresByReason;
      d.fetchDurations = st.fetchDurations;
      d.watchedUrl = v.url;
      if (const TAlertEngine* a = deviceHub->Alerts(i)) {
        for (const TAlertState& state : a->States())
          d.alerts.push_back({AlertKindWord(state.kind), state.channel, state.active, state.text});
        d.alertsRaised = a->RaisedTotal();
      }
      s.deviceMetrics.push_back(std::move(d));
    }
    s.devices = DeviceViews();
    s.deviceSeries = RecentReadings().ForPage(s.devices);
    s.msNow = Now().toMSecsSinceEpoch();
  }
  return s;
}

}  // namespace tavlo
