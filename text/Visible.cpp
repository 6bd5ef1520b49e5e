/*
 * Scans the text first, so that only text with a hidden control is rebuilt byte by byte with
 * escapes.
 */
#include "text/Visible.h"

#include <algorithm>

namespace tavlo {

bool HasHiddenControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) { return IsHiddenControl(static_cast<unsigned char>(ch)); });
}

void AppendVisibleControl(std::string& out, unsigned char ch) {
  switch (ch) {
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    default: {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      // High nibble first, always two digits: 0x1b gives '1', then 'b'.
      out += hex[ch >> 4];
      out += hex[ch & 0xf];
    }
  }
}

std::string VisibleText(std::string_view text) {
  if (!HasHiddenControl(text)) return std::string(text);
  std::string out;
  // An escape adds at most three bytes, so 16 spare ones cover five.
  out.reserve(text.size() + 16);
  for (char c : text) {
    const auto ch = static_cast<unsigned char>(c);
    if (IsHiddenControl(ch))
      AppendVisibleControl(out, ch);
    else
      out += c;
  }
  return out;
}

}  // namespace tavlo
