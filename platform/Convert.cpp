/*
 * Reads a whole string as a signed 32-bit decimal number; StrToInt turns a refusal by TryStrToInt
 * into an exception.
 */
#include "platform/Convert.h"

#include <charconv>

#include "platform/Errors.h"

namespace tavlo {

bool TryStrToInt(const std::string& s, int32_t& value) {
  if (s.empty()) return false;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  // from_chars takes a minus sign but not a plus sign.
  if (*first == '+') {
    ++first;
    // Without the test for a minus, "+-5" would pass as -5.
    if (first == last || *first == '-') return false;
  }
  int32_t v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  // Refuses "12x" for its leftover text and 2147483648 for its range; value stays untouched.
  if (ec != std::errc() || ptr != last) return false;
  value = v;
  return true;
}

int32_t StrToInt(const std::string& s) {
  int32_t v = 0;
  if (!TryStrToInt(s, v)) throw EConvertError("\"" + s + "\" is an invalid integer");
  return v;
}

}  // namespace tavlo
