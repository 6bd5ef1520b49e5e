// A JSON pointer and a page of any bytes through the channel's JSON reader:
// the input's first line is the pointer, the rest the page. Nothing crashes,
// and every reading is either a number in the plain form or a reason; three
// readers sharing one parse of the page agree with each reading alone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "decode/Channels.h"
#include "fuzz/ChannelReadingCheck.h"

using namespace tavlo;

namespace {

bool Same(const TChannelReading& a, const TChannelReading& b) {
  return a.ok == b.ok && a.value == b.value && a.reason == b.reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string pointer(input.substr(0, eol));
  const std::string_view page = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);

  const TChannelReader reader("json:" + pointer);
  const TChannelReading alone = reader.Read(page);
  if (!reader.Valid() && (alone.ok || alone.reason != reader.Problem())) std::abort();
  fuzz::CheckReading(alone);

  const TChannelPage shared(page);
  for (const char* other : {"json:/0", "json:", "json:/sensors/0/t"})
    fuzz::CheckReading(TChannelReader(other).Read(shared));
  if (!Same(reader.Read(shared), alone)) std::abort();
  return 0;
}
