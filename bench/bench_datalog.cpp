// What one flush of the data log costs on this disk: a batch of record lines
// appended one write each, then the sync at close.
#include <benchmark/benchmark.h>
#include <string>

#include "platform/FileSystem.h"
#include "platform/TextFile.h"
#include "support/TempDir.h"

namespace {

void BM_DataLogFlush(benchmark::State& state) {
  tavlo::test::TempDir dir;
  const std::string path = dir.file("DtLgTavlo.txt");
  tavlo::WriteFileAtomically(path, "");
  const std::string line = "26c14n05,1,-2215,   42";
  for (auto _ : state) {
    tavlo::TTextFile f;
    f.OpenForAppend(path);
    for (int64_t i = 0; i < state.range(0); ++i) f.WriteLine(line);
    f.Close();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DataLogFlush)->Arg(1)->Arg(30)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace
