// Cutting the watched page's data line into channel fields and recording
// channel 1.
#include "app/tavlou1.h"
#include "decode/Support_SRS.h"
#include "text/DoneWithLib.h"
#include "text/RecordLine.h"

namespace tavlo {

namespace {
// Characters `first`..`last` (counted from 1) of the line; a cut past the
// end takes what exists. Fields never hold more than KLenFieldFrmServerMax.
std::string Cut(const std::string& line, size_t first, size_t last) {
  if (first > line.size()) return std::string();
  return line.substr(first - 1, std::min(last - first + 1, KLenFieldFrmServerMax));
}

bool BeginsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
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
  bFmtCode[0] = 255;
  if (BeginsWith(sDataFmtCodeN, "<!--NeXtLiNe4QRXdf001")) bFmtCode[0] = 1;
  if (BeginsWith(sDataFmtCodeN, "hhhhsttthhhhsttt")) bFmtCode[0] = 2;
  if (BeginsWith(sDataFmtCodeN, "<!--NeXtLiNe4QRX18908")) bFmtCode[0] = 3;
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
    sTmp = BuildRecordLine(dtNowish, channel, sDatumFrmServer[channel], liCycles);
    meDataHarvest->Add(sTmp);
  }
}

}  // namespace tavlo
