// Decoding of one collected page: the fixed-point reader beside a plain
// integer parse, and the whole decode of a cycle (first cut, conversion,
// format code, second cut, plot, record line) beside the record line alone.
#include <benchmark/benchmark.h>

#include <QEvent>
#include <QCoreApplication>
#include <charconv>
#include <string>

#include "platform/TestSeams.h"
#include "app/tavlou1.h"
#include "decode/Support_SRS.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "support/Activate.h"
#include "support/TempDir.h"
#include "text/DoneWithLib.h"

using namespace tavlo;

namespace {

void BM_Baseline_FromChars6(benchmark::State& state) {
  const std::string field = "021147";
  for (auto _ : state) {
    int v = 0;
    std::from_chars(field.data(), field.data() + field.size(), v);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Baseline_FromChars6);

void BM_IConvertFDDDDDD(benchmark::State& state) {
  const std::string field = "021.47";
  for (auto _ : state) benchmark::DoNotOptimize(IConvertFDDDDDD(field));
}
BENCHMARK(BM_IConvertFDDDDDD);

// The windows of a run with default settings, in temporary folders.
struct TRun {
  TRun() : oldWorkDir(WorkDir()) {
    SetExeDirForTests(exe.path());
    SetWorkDir(work.path());
    SetClockForTests([] { return TDateTime(QDate(2026, 12, 14), QTime(13, 5)); });
    CreateTavloForms();
    test::Activate(Tavlof1);
    Tavlof1->Timer1->SetEnabled(false);
    Tavlof1->dtNowish = Now();
    Tavlof1->sDataFmtCodeN = "<!--NeXtLiNe4QRXdf001-->";
    Tavlof1->sDataFrmDeviceN = "ABCD0126-21990,021.43,065.17";
    Tavlof1->boNoErrorYet = true;
  }
  ~TRun() {
    DestroyTavloForms();
    SetClockForTests(nullptr);
    SetExeDirForTests("");
    SetWorkDir(oldWorkDir);
  }
  // The pane would otherwise grow without bound; a flush empties it every
  // 30 lines in a real run.
  void TrimPane() {
    if (Tavlof1->meDataHarvest->Count() > 30) Tavlof1->meDataHarvest->Clear();
  }
  std::string oldWorkDir;
  test::TempDir exe, work;
};

void BM_Baseline_RecordLineOnly(benchmark::State& state) {
  TRun run;
  TTavloF1& f = *Tavlof1;
  for (auto _ : state) {
    f.sTmp = SBuildQelDateTime(f.dtNowish, 6) + ",1," + SAddSpacesLeft("-2199", 5) + "," +
             SAddSpacesLeft(std::to_string(f.liCycles), 5);
    f.meDataHarvest->Add(f.sTmp);
    run.TrimPane();
  }
}
BENCHMARK(BM_Baseline_RecordLineOnly);

void BM_DecodeCollectedPage(benchmark::State& state) {
  TRun run;
  TTavloF1& f = *Tavlof1;
  for (auto _ : state) {
    f.PrelimFillDataFrmRaw(0, f.sDataFrmDeviceN);
    f.CalcIntegerEquiv(0);
    f.UseDataInsDataInsDatumFrmServerNArray(0);
    run.TrimPane();
  }
}
BENCHMARK(BM_DecodeCollectedPage);

}  // namespace
