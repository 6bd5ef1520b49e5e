// A pattern and a page of any bytes through a channel's pattern reader: the
// input's first line is the pattern, the rest the page. Nothing crashes, a
// pattern is either usable or says why not, and a reading is either a number
// in the plain form or a reason.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "decode/Channels.h"

using namespace tavlo;

namespace {

// "-12.5", "0", "7": what a successful reading may look like.
bool PlainNumber(const std::string& v) {
  size_t i = v.size() > 0 && v[0] == '-' ? 1 : 0;
  size_t digits = 0, points = 0;
  for (; i < v.size(); ++i) {
    if (v[i] >= '0' && v[i] <= '9') ++digits;
    else if (v[i] == '.' && digits > 0 && points == 0) ++points;
    else return false;
  }
  return digits > 0 && v.back() != '.';
}

void Check(const TChannelReading& r) {
  if (r.ok ? !PlainNumber(r.value) || !r.reason.empty() : !r.value.empty() || r.reason.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string pattern(input.substr(0, eol));
  const std::string_view page = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);

  const TChannelReader reader("regex:" + pattern);
  if (reader.Valid() != reader.Problem().empty()) std::abort();
  const TChannelReading reading = reader.Read(page);
  if (!reader.Valid() && (reading.ok || reading.reason != reader.Problem())) std::abort();
  Check(reading);
  // The value rule on the page itself.
  Check(NormalisedNumber(page));
  return 0;
}
