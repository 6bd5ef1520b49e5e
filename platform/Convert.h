#pragma once
// Whole numbers from text: an optional sign and decimal digits that fit 32
// bits, nothing else (no blanks, no hexadecimal).
#include <cstdint>
#include <string>

namespace tavlo {

bool TryStrToInt(const std::string& s, int32_t& value);
// The same, throwing EConvertError that names the text.
int32_t StrToInt(const std::string& s);

}  // namespace tavlo
