// Cutting the watched page's data line into channel fields and recording
// channel 1; reading and recording the channels named in [Channels].
#include "app/tavlo_readings_u1.h"
#include "app/tavlou1.h"
#include "decode/Support_SRS.h"
#include "platform/Signals.h"
#include "text/DoneWithLib.h"
#include "text/RecordLine.h"

#include <cstdlib>
#include <vector>

#include "platform/Convert.h"

namespace tavlo {

namespace {
// Characters `first`..`last` (counted from 1) of the line; a cut past the
// end takes what exists. Fields never hold more than KLenFieldFrmServerMax.
std::string Cut(const std::string& line, size_t first, size_t last) {
  if (first > line.size()) return std::string();
  return line.substr(first - 1, std::min(last - first + 1, KLenFieldFrmServerMax));
}

// The cycle's failed readings as one text: channels that failed for the same
// reason (a page that is no JSON at all) share it, said once.
std::string FailedReadings(const std::vector<std::pair<const TChannelConfig*, std::string>>& failed) {
  std::string out;
  std::vector<bool> said(failed.size(), false);
  for (size_t i = 0; i < failed.size(); ++i) {
    if (said[i]) continue;
    std::string who;
    size_t count = 0;
    for (size_t k = i; k < failed.size(); ++k) {
      if (said[k] || failed[k].second != failed[i].second) continue;
      said[k] = true;
      const TChannelConfig& c = *failed[k].first;
      who += (who.empty() ? "" : ", ") + std::to_string(c.channel) + " (" + c.name + ")";
      ++count;
    }
    out += (out.empty() ? "" : "; ") + std::string(count == 1 ? "channel " : "channels ") + who + ": " + failed[i].second;
  }
  return out;
}

// Reads every named channel from the cycle's page; records each reading after
// `lines` (channel 1's record, when it is made in the same step), shows and
// plots it; says the failed ones together.
void RecordChannelsAfter(TTavloF1& f, std::vector<std::string> lines) {
  const std::vector<TChannelConfig>& channels = f.stSettings.channels.channels;
  // One look at the page as JSON however many JSON channels there are; all
  // of them within one budget, cut short by a stop signal.
  f.vChannelReadings = ReadChannels(f.stSettings.channels, f.sPageThisCycle, KChannelsReadBudget, StopSignalled);
  // Shown together, as they are recorded: the pane lays out a cycle's lines
  // once they come into view rather than one by one.
  std::vector<std::string> shown;
  std::vector<std::pair<const TChannelConfig*, std::string>> failed;
  for (size_t i = 0; i < channels.size(); ++i) {
    const TChannelConfig& c = channels[i];
    const TChannelReading& r = f.vChannelReadings[i];
    TChannelValue v;
    v.channel = c.channel;
    v.name = c.name;
    v.unit = c.unit;
    v.ok = r.ok;
    if (r.ok) {
      v.value = r.value;
      v.number = std::strtod(r.value.c_str(), nullptr);
    } else {
      v.reason = r.reason;
    }
    f.rdThisCycle.channels.push_back(std::move(v));
    if (!r.ok) {
      failed.emplace_back(&c, r.reason);
      shown.push_back(c.shownName + " -");
      continue;
    }
    // A rounded reading is said once a run for its channel: it is news, not
    // trouble, and a device that writes such numbers writes them always.
    if (r.rounded && !(f.liRoundedSaid >> c.channel & 1u)) {
      f.liRoundedSaid |= 1u << c.channel;
      f.Say(TTavloF1::TSayKind::Notice, "channel " + std::to_string(c.channel) + " (" + c.name + "): " + r.roundedNote);
    }
    lines.push_back(f.RecordLine(c.channel, r.value));
    ++f.iNamedRecorded;
    shown.push_back(c.shownName + " " + r.value + (c.unit.empty() ? "" : " " + c.shownUnit));
    f.PlotNamedChannel(c.channel, r.value);
  }
  Tavlo_readings_f1->meReadings->AddLines(shown);
  f.AddRecordLines(lines);
  // All of a cycle's failures in one message: a reading that stays missing
  // cycle after cycle is then a repeat, which the log collapses.
  if (!failed.empty())
    f.Say(TTavloF1::TSayKind::Error,
          "No reading in the page from " + f.stats.watchedUrl + " for " + FailedReadings(failed));
}
}  // namespace

void TTavloF1::PrelimFillDataFrmRaw(uint8_t bWhichServerL, const std::string& sDataFrmDeviceL) {
  (void)bWhichServerL;
  sDatumFrmServer[0] = Cut(sDataFrmDeviceL, 5, 14);
  sDatumFrmServer[1] = Cut(sDataFrmDeviceL, 16, 21);
  sDatumFrmServer[2] = Cut(sDataFrmDeviceL, 23, 28);
}

void TTavloF1::CalcIntegerEquiv(uint8_t bWhichServerL) {
  (void)bWhichServerL;
  iDatumForPlotPoint[1] = IConvertFDDDDDD(sDatumFrmServer[1]);
  iDatumForPlotPoint[2] = IConvertFDDDDDD(sDatumFrmServer[2]);
}

void TTavloF1::PrelimConvertDataToUsefulForms(const std::string& sDataFrmDeviceL) {
  bFmtCode[0] = FormatCodeOf(sDataFmtCodeN);
  switch (bFmtCode[0]) {
    case 1:
      sDatumFrmServer[0] = Cut(sDataFrmDeviceL, 5, 8);
      sDatumFrmServer[1] = Cut(sDataFrmDeviceL, 9, 13);
      sDatumFrmServer[2] = Cut(sDataFrmDeviceL, 14, 17);
      sDatumFrmServer[3] = Cut(sDataFrmDeviceL, 18, 21);
      break;
    case 2:
      sDatumFrmServer[0] = Cut(sDataFrmDeviceL, 1, 4);
      sDatumFrmServer[1] = Cut(sDataFrmDeviceL, 5, 8);
      sDatumFrmServer[2] = Cut(sDataFrmDeviceL, 9, 12);
      sDatumFrmServer[3] = Cut(sDataFrmDeviceL, 13, 16);
      break;
    case 3:
      sDatumFrmServer[0] = "1";
      sDatumFrmServer[1] = "2";
      sDatumFrmServer[2] = "3";
      break;
    default:
      Sm("Unrecognized \"case\" value. 16a12a.");
      break;
  }
}

void TTavloF1::UseDataInsDataInsDatumFrmServerNArray(uint8_t bWhichServerL) {
  (void)bWhichServerL;
  if (!boNoErrorYet) return;
  PrelimConvertDataToUsefulForms(sDataFrmDeviceN);
  for (uint8_t channel = 1; channel <= 1; ++channel) {
    ConvertOneDatumToUsefulForms(channel, sDataFrmDeviceN);
    bPDataTypeCode[channel] = 1;
    PlotOnGraphOf16A11(bPDataTypeCode[channel], channel, sDatumFrmServer[channel]);
    sTmp = RecordLine(channel, sDatumFrmServer[channel]);
    boChannel1Recorded = true;
    // The plot step took the datum as a whole number, so it is one.
    TChannelValue v;
    v.channel = channel;
    v.name = "Channel 1";
    v.dataTypeCode = bPDataTypeCode[channel];
    int32_t datum = 0;
    v.ok = TryStrToInt(sDatumFrmServer[channel], datum);
    v.value = sDatumFrmServer[channel];
    v.number = datum;
    rdThisCycle.channels.push_back(std::move(v));
    rdThisCycle.hasFields = true;
    rdThisCycle.fieldTenths1 = iDatumForPlotPoint[1];
    rdThisCycle.fieldTenths2 = iDatumForPlotPoint[2];
    if (stSettings.channels.channels.empty())
      AddRecordLines({sTmp});
    else
      RecordChannelsAfter(*this, {sTmp});
  }
}

std::string TTavloF1::RecordLine(int channel, const std::string& datum) const {
  return BuildRecordLine(dtNowish, channel, datum, liCycles);
}

bool TTavloF1::Channel1Named() const {
  for (const TChannelConfig& c : stSettings.channels.channels)
    if (c.channel == 1) return true;
  return false;
}

// When channel 1's record step ran, the named channels were recorded with
// it; otherwise (channel 1 named, or its step failed) they are here.
void TTavloF1::RecordNamedChannels() {
  if (stSettings.channels.channels.empty() || !vChannelReadings.empty()) return;
  RecordChannelsAfter(*this, {});
}

}  // namespace tavlo
