#pragma once
// The entry of tavlo-history's window module (history/WindowMain.cpp): the
// program's arguments, as read already.
#include <iostream>

#include "history/HistoryCommand.h"

// The module's name, and the function the program calls in it.
inline constexpr const char* KHistoryWindowModule = "tavlo-history-window.so";
inline constexpr const char* KHistoryWindowEntry = "TavloHistoryWindowMain";
using THistoryWindowMain = int (*)(int argc, char** argv, const tavlo::THistoryOptions& options);
extern "C" int TavloHistoryWindowMain(int argc, char** argv, const tavlo::THistoryOptions& options);
