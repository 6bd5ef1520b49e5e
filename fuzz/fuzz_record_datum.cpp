// Any bytes as a named channel's reading, through both of the channel's
// writers (a pattern's captured text, a JSON number's text): every datum a
// writer accepts makes a record line that the history viewer reads back
// with the same text and the same value, and every datum it refuses has a
// reason.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "decode/Channels.h"
#include "fuzz/ChannelReadingCheck.h"
#include "history/HistoryLog.h"
#include "text/RecordLine.h"

using namespace tavlo;

namespace {

const std::string& LogPath() {
  static const std::string path = [] {
    char name[] = "/tmp/fuzz_record_datum_XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(name);
  }();
  return path;
}

void RoundTrip(const TChannelReading& r, int channel, int64_t cycles) {
  fuzz::CheckReading(r);
  if (!r.ok) return;
  if (!RecordDatumProblem(r.value).empty()) std::abort();
  const std::string line = BuildRecordLine(TDateTime(QDate(2026, 12, 14), QTime(13, 5)), channel, r.value, cycles);
  TRecordFields f;
  const char* end = ScanRecordLine(line.data(), line.data() + line.size(), f);
  if (end != line.data() + line.size() || f.datum != r.value) std::abort();

  std::FILE* file = std::fopen(LogPath().c_str(), "wb");
  if (!file) std::abort();
  const std::string text = line + "\r\n";
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  THistoryLog log;
  if (log.Open(LogPath(), THistoryTail::Take).status != THistoryReadStatus::Ok) std::abort();
  if (log.Count() != 1 || log.SkippedCount() != 0 || log.DatumText(0) != r.value || log.Channel(0) != channel)
    std::abort();
  // The value is the double nearest the text: what any reader of the text
  // would take it for.
  if (log.Value(0) != std::strtod(r.value.c_str(), nullptr)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int channel = data[0] % (KChannelLast + 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const int64_t cycles = static_cast<int64_t>(size) * 7919;
  RoundTrip(NormalisedNumber(text), channel, cycles);
  RoundTrip(JsonNumberReading(text), channel, cycles);
  return 0;
}
