#pragma once
// Text as the device (or the user's settings file) wrote it: the bytes of a
// line are kept as they came, and shown as UTF-8 when they are valid UTF-8,
// else as Latin-1, the 8-bit form older devices send. "21,5 °C" from a page
// in UTF-8 shows as written, and so does the same text in Latin-1.
#include <QString>
#include <string>
#include <string_view>

namespace tavlo {

// Whether the bytes are valid UTF-8 (ASCII is).
bool IsUtf8(std::string_view bytes);

// The bytes as characters: UTF-8 when valid, else Latin-1.
QString ShownText(std::string_view bytes);

// A shown text back to bytes, for a line the user typed or changed: UTF-8
// when it holds anything beyond ASCII, so that a character typed in a pane
// is kept whole.
std::string TypedText(const QString& text);

}  // namespace tavlo
