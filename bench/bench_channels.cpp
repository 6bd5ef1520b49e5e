// Named channels read from the demo device's status pages: three by pattern,
// three by JSON pointer (one parse for all three), and the settings that make
// them, beside a baseline that only looks through the page once for a byte it
// does not hold.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "decode/Channels.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "support/TempDir.h"

using namespace tavlo;

namespace {

const std::string KStatusPage =
    "<html><head><meta charset=\"utf-8\"><title>Demo device status</title></head>\r\n"
    "<body>\r\n<h1>Status</h1>\r\n"
    "<p>Temperature: 21.4 \xC2\xB0"
    "C</p>\r\n<p>Humidity: 65.3 %</p>\r\n<p>Pressure: 1013.2 hPa</p>\r\n"
    "</body></html>\r\n";
const std::string KStatusJson = R"({"sensors":[{"t":21.4,"rh":65.3,"p":1013.2}]})";

TChannelsSettings Settings(const std::string& section) {
  test::TempDir dir;
  WriteFileAtomically(dir.file("Tavloini.txt"), "[Channels]\r\n" + section);
  return ReadChannelsSettings(TIniFile(dir.file("Tavloini.txt")));
}

const char* const KRegexSection =
    "Read 2=regex:Temperature: (-?[0-9.]+)\r\nRead 3=regex:Humidity: ([0-9.]+) %\r\n"
    "Read 4=regex:Pressure: ([0-9.]+) hPa\r\n";
const char* const KJsonSection =
    "Read 2=json:/sensors/0/t\r\nRead 3=json:/sensors/0/rh\r\nRead 4=json:/sensors/0/p\r\n";

void BM_Baseline_ScanStatusPage(benchmark::State& state) {
  const std::string_view page = KStatusPage;
  for (auto _ : state) benchmark::DoNotOptimize(page.find('\x01'));
}
BENCHMARK(BM_Baseline_ScanStatusPage);

void BM_ReadThreeChannels_Regex(benchmark::State& state) {
  const TChannelsSettings settings = Settings(KRegexSection);
  for (auto _ : state) benchmark::DoNotOptimize(ReadChannels(settings, KStatusPage));
}
BENCHMARK(BM_ReadThreeChannels_Regex);

void BM_ReadThreeChannels_Json(benchmark::State& state) {
  const TChannelsSettings settings = Settings(KJsonSection);
  for (auto _ : state) benchmark::DoNotOptimize(ReadChannels(settings, KStatusJson));
}
BENCHMARK(BM_ReadThreeChannels_Json);

// Once at start: the section read and three patterns compiled.
void BM_ChannelsSettings_ThreePatterns(benchmark::State& state) {
  test::TempDir dir;
  WriteFileAtomically(dir.file("Tavloini.txt"), std::string("[Channels]\r\n") + KRegexSection);
  const TIniFile ini(dir.file("Tavloini.txt"));
  for (auto _ : state) benchmark::DoNotOptimize(ReadChannelsSettings(ini));
}
BENCHMARK(BM_ChannelsSettings_ThreePatterns);

// An inverter's page: three doubles of 17 significant digits, each rounded
// in decimal to the 15 a datum holds.
const std::string KInverterJson =
    R"({"Body":{"P_Grid":557.33000000000004,"P_Load":-1234.5600000000002,"E_Total":3084583.8405555557}})";

void BM_ReadThreeChannels_JsonRounded(benchmark::State& state) {
  const TChannelsSettings settings =
      Settings("Read 2=json:/Body/P_Grid\r\nRead 3=json:/Body/P_Load\r\nRead 4=json:/Body/E_Total\r\n");
  for (auto _ : state) benchmark::DoNotOptimize(ReadChannels(settings, KInverterJson));
}
BENCHMARK(BM_ReadThreeChannels_JsonRounded);

// The demo device's JSON page scaled: a power of ten, a power of ten and an
// offset, and a fraction that never ends.
void BM_ReadThreeChannels_JsonScaled(benchmark::State& state) {
  const TChannelsSettings settings = Settings(std::string(KJsonSection) +
                                              "Multiply 2=0.01\r\nMultiply 3=0.1\r\nAdd 3=-273.15\r\n"
                                              "Multiply 4=1/60000\r\n");
  for (auto _ : state) benchmark::DoNotOptimize(ReadChannels(settings, KStatusJson));
}
BENCHMARK(BM_ReadThreeChannels_JsonScaled);

// A particle sensor's list of 24 entries, three of them picked by key from
// its end.
void BM_ReadThreeChannels_JsonEntriesByKey(benchmark::State& state) {
  std::string page = R"({"sensordatavalues":[)";
  for (int i = 0; i < 24; ++i)
    page += std::string(i ? "," : "") + R"({"value_type":"v)" + std::to_string(i) + R"(","value":")" +
            std::to_string(i) + ".5\"}";
  page += "]}";
  const TChannelsSettings settings = Settings(
      "Read 2=json:/sensordatavalues[value_type=v21]/value\r\n"
      "Read 3=json:/sensordatavalues[value_type=v22]/value\r\n"
      "Read 4=json:/sensordatavalues[value_type=v23]/value\r\n");
  for (auto _ : state) benchmark::DoNotOptimize(ReadChannels(settings, page));
}
BENCHMARK(BM_ReadThreeChannels_JsonEntriesByKey);

}  // namespace
