#pragma once
// tavlo-history, the viewer of a data log, started from a window: a program
// of its own that lives on after Tavlo closes, so nothing it does can hold
// the polling back.
#include <QString>
#include <string>

namespace tavlo {

// The viewer beside tavlo, else on the PATH; empty when it is in neither.
QString FindHistoryViewer();

// Starts the viewer following the log, without waiting for it. The empty
// text, or what went wrong in the user's words, for the caller to say.
std::string StartHistoryViewer(const std::string& logPath);

}  // namespace tavlo
