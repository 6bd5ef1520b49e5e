// A pattern and a page of any bytes through a channel's pattern reader: the
// input's first line is the pattern, the rest the page. Nothing crashes, a
// pattern is either usable or says why not, and a reading is either a number
// in the plain form or a reason.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "decode/Channels.h"
#include "fuzz/ChannelReadingCheck.h"

using namespace tavlo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string pattern(input.substr(0, eol));
  const std::string_view page = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);

  const TChannelReader reader("regex:" + pattern);
  if (reader.Valid() != reader.Problem().empty()) std::abort();
  const TChannelReading reading = reader.Read(page);
  if (!reader.Valid() && (reading.ok || reading.reason != reader.Problem())) std::abort();
  fuzz::CheckReading(reading);
  // The value rule on the page itself.
  fuzz::CheckReading(NormalisedNumber(page));
  return 0;
}
