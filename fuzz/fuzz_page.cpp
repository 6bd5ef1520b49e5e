// A fetched page of any bytes through what the program does with it: the
// split into the raw-page pane's lines, the pick of the format-code and data
// lines, the field cuts, the fixed-point conversions, the format recognition,
// the record line and the plots. A bad field may only raise the conversion
// error the cycle reports. The record line the decoder writes is read back
// by the history viewer's routine field for field, and so is one built from
// any time, channel, datum text and cycle count the input picks.
#include <QApplication>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "platform/TestSeams.h"
#include "app/tavlo_graph_u1.h"
#include "app/tavlo_readings_u1.h"
#include "app/tavlou1.h"
#include "decode/Support_SRS.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "text/DoneWithLib.h"
#include "text/RecordLine.h"

using namespace tavlo;

namespace {
std::string gFolder;

// A datum text the record line can carry unchanged: no comma or line end to
// break the fields, no leading space for the padding to swallow.
bool CarriedWhole(const std::string& datum) {
  return !datum.empty() && datum.size() <= KRecordDatumMax && datum.front() != ' ' &&
         datum.find_first_of(",\r\n") == std::string::npos;
}

void CheckRoundTrip(const std::string& line, const TDateTime& when, unsigned channel, const std::string& datum,
                    int64_t cycles) {
  // Alone, and with a file's worth behind it, where the reader takes its
  // faster roads.
  for (const std::string& text : {line, line + "\r\n" + std::string(80, '7')}) {
    TRecordFields f;
    const char* end = ScanRecordLine(text.data(), text.data() + text.size(), f);
    if (end != text.data() + line.size() || f.stamp != SBuildQelDateTime(when, KRecordStampParts) ||
        f.channel != channel || f.datum != datum || f.cycleCount != cycles)
      std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int qtArgc = 1;
  new QApplication(qtArgc, *argv);
  (void)argc;
  char name[] = "/tmp/tavlo-fuzz-page-XXXXXX";
  gFolder = std::string(mkdtemp(name)) + "/";
  SetExeDirForTests(gFolder);
  SetWorkDir(gFolder);
  SetMessageBoxHookForTests([](const std::string&) {});
  CreateTavloForms();
  Tavlof1->SetUpGraph();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TTavloF1& f = *Tavlof1;
  const std::string page(reinterpret_cast<const char*>(data), size);
  WriteFileAtomically(gFolder + "TmpFrmWeb.txt", page, TFileSync::Unsynced);
  f.meRawFromDevice->LoadFromFile(gFolder + "TmpFrmWeb.txt");
  if (f.meRawFromDevice->Count() > KRawPageMaxLines) std::abort();
  // The first byte chooses where the format-code line is, as the setting does.
  f.bWhereFmtCodeIsInPageWatched = size > 0 ? static_cast<uint8_t>(data[0] % 255) : 4;
  const auto line = [&](int i) { return i < f.meRawFromDevice->Count() ? f.meRawFromDevice->Get(i) : std::string(); };
  f.sDataFmtCodeN = line(f.bWhereFmtCodeIsInPageWatched);
  f.sDataFrmDeviceN = line(f.bWhereFmtCodeIsInPageWatched + 1);
  f.boNoErrorYet = true;
  f.meDataHarvest->Clear();
  f.PrelimFillDataFrmRaw(0, f.sDataFrmDeviceN);
  try {
    f.CalcIntegerEquiv(0);
    for (int n : {1, 2})
      if (f.iDatumForPlotPoint[n] < 0 || f.iDatumForPlotPoint[n] > 9999) std::abort();
    f.UseDataInsDataInsDatumFrmServerNArray(0);
    f.PlotPoints(0);
  } catch (const EConvertError&) {
    // What the cycle reports for a field that is not a number.
  }
  for (const auto& d : f.sDatumFrmServer)
    if (d.size() > KLenFieldFrmServerMax) std::abort();
  // The decoder's record lines (channel 1) back through the viewer's reader.
  for (int i = 0; i < f.meDataHarvest->Count(); ++i)
    if (CarriedWhole(f.sDatumFrmServer[1]))
      CheckRoundTrip(f.meDataHarvest->Get(i), f.dtNowish, 1, f.sDatumFrmServer[1], f.liCycles);
  // One built from the input's own choices: the years the viewer reads, any
  // channel it keeps, a datum cut from the page, any cycle count.
  if (size >= 12) {
    uint32_t minutes, cycles;
    std::memcpy(&minutes, data + 1, 4);
    std::memcpy(&cycles, data + 5, 4);
    const TDateTime when =
        TDateTime(QDate(1970, 1, 1), QTime(0, 0)).addSecs(int64_t(minutes % 4200000000u) * 60 + data[9] % 60);
    const unsigned channel = data[10] % 32;
    const std::string datum(reinterpret_cast<const char*>(data) + 12, std::min<size_t>(size - 12, data[11] % 12));
    if (CarriedWhole(datum) && when.date().year() <= 9999)
      CheckRoundTrip(BuildRecordLine(when, static_cast<int>(channel), datum, int32_t(cycles)), when, channel, datum,
                     int32_t(cycles));
  }
  return 0;
}
