#pragma once
// Text that came from outside (a device's page or headers, a settings file)
// made harmless to show: every control character but tab becomes a visible
// escape, so that nothing a device sends can start a line of its own in a
// log, move a terminal's cursor or change its colours.
//
//   CR -> \r   LF -> \n   ESC -> \x1b   NUL -> \x00   DEL -> \x7f
//
// Everything else, tab, backslashes and 8-bit characters included, stays as
// it is: the texts are 8-bit and shown as Latin-1, and a backslash already
// in the text is not a control character. A text with nothing to escape
// comes back unchanged.
#include <string>
#include <string_view>

namespace tavlo {

// True for the bytes VisibleText replaces.
constexpr bool IsHiddenControl(unsigned char ch) { return (ch < 0x20 && ch != '\t') || ch == 0x7f; }

// Whether `text` holds any byte VisibleText would replace.
bool HasHiddenControl(std::string_view text);

// `text` with each control character (tab excepted) written as an escape.
std::string VisibleText(std::string_view text);

// Appends the escape of one control character to `out`.
void AppendVisibleControl(std::string& out, unsigned char ch);

}  // namespace tavlo
