// A fetched page of any bytes through what the program does with it: the
// split into the raw-page pane's lines, the pick of the format-code and data
// lines, the field cuts, the fixed-point conversions, the format recognition,
// the record line and the plots. A bad field may only raise the conversion
// error the cycle reports.
#include <QApplication>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "app/tavlo_graph_u1.h"
#include "app/tavlo_readings_u1.h"
#include "app/tavlou1.h"
#include "decode/Support_SRS.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"

using namespace tavlo;

namespace {
std::string gFolder;
}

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
  return 0;
}
