// The colour text parser on any text: six hexadecimal digits give that
// colour, anything else the error and grey.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <strings.h>

#include "decode/Support_SRS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t err = 99;
  tavlo::TColor colour = 1;
  tavlo::ClSixHexCharsRGBToTColor(err, text, colour);
  bool hex = text.size() == 6;
  for (char c : text) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  if (hex != (err == 0)) std::abort();
  if (err == 0) {
    char back[8];
    std::snprintf(back, sizeof back, "%02X%02X%02X", colour & 0xFF, colour >> 8 & 0xFF, colour >> 16 & 0xFF);
    if (colour > 0xFFFFFF || strcasecmp(back, text.c_str()) != 0) std::abort();
  } else if (colour != 0x808080 || (err != 1 && err != 2) || (err == 1) != (text.size() != 6)) {
    std::abort();
  }
  return 0;
}
