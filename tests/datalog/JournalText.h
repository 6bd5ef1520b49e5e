#pragma once
// The journal's lines as they stand in its file: what comes before the room
// it keeps for the next ones (NUL bytes).
#include <string>

namespace tavlo::test {

inline std::string JournalText(const std::string& bytes) { return bytes.substr(0, bytes.find('\0')); }

}  // namespace tavlo::test
