// The response reader on any bytes: however they are split, the outcome is
// the same; it never holds more than the limits; a whole response says no
// error and a failed one says why.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/HttpResponseReader.h"

namespace {
using tavlo::THttpResponseReader;
using TState = THttpResponseReader::TState;

struct TOutcome {
  TState state;
  int status;
  std::string body;
  std::string error;
};

TOutcome Read(const uint8_t* data, size_t size, size_t piece, bool close) {
  THttpResponseReader reader;
  for (size_t at = 0; at < size && reader.State() == TState::More; at += piece)
    reader.Feed(reinterpret_cast<const char*>(data) + at, std::min(piece, size - at));
  if (close) reader.Closed();
  if (reader.Body().size() > tavlo::KHttpBodyLimit) std::abort();
  if ((reader.State() == TState::Failed) == reader.Error().empty()) std::abort();
  return {reader.State(), reader.Status(), reader.Body(), reader.Error()};
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the pieces and whether the server closes.
  const size_t piece = 1 + (data[0] & 0x3f);
  const bool close = (data[0] & 0x40) != 0;
  const TOutcome whole = Read(data + 1, size - 1, size, close);
  const TOutcome split = Read(data + 1, size - 1, piece, close);
  if (whole.state != split.state || whole.status != split.status || whole.body != split.body ||
      whole.error != split.error)
    std::abort();
  return 0;
}
