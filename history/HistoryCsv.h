#pragma once
// The data log's records as a CSV table for a spreadsheet.
//
// Header row, then one row per record in time order, lines ending in CR LF:
//   time,channel,datum,value,unit,cycle,run
//   2026-12-14T13:05:00,1,-2215,-22.15,C,42,1
// time: the stamp's local wall-clock minute in ISO 8601; datum: as logged,
// without the padding; value and unit: the datum in degrees C where the run's
// header declares the channel a temperature, else empty; run: 1 for the first
// header block in the file, 0 for records before any.
#include <cstdint>
#include <string>

#include "history/HistoryLog.h"

namespace tavlo {

inline constexpr const char* KHistoryCsvHeader = "time,channel,datum,value,unit,cycle,run";

// Writes the records of the wall-clock minutes [from, to) to a new file (or
// over an old one). Returns the empty text, or why the file could not be
// written.
std::string WriteHistoryCsv(const THistoryLog& log, int32_t from, int32_t to, const std::string& path);

}  // namespace tavlo
