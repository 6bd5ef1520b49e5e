#pragma once
// The data log's records as a CSV table for a spreadsheet.
//
// Header row, then one row per record in time order, lines ending in CR LF:
//   time,channel,datum,value,unit,cycle,run,seconds,name
//   2026-12-14T13:05:36+01:00,1,-2215,-22.15,C,42,1,derived,
//   2026-12-14T13:05:36+01:00,2,65.3,65.3,%,42,1,derived,Humidity
// time: local wall-clock time in ISO 8601 with its offset from UTC: the
// minute the stamp names and the
// second within it that the record's cycle count implies (see THistoryLog),
// which the last column says; datum: as logged, without the padding; value
// and unit: the datum in degrees C where the run's header declares the
// channel a temperature, a named channel's reading and the unit its header
// line gives (as the log has it), else empty; name: the named channel's name; run: 1 for the first header block in the
// file, 0 for records before any.
#include <cstdint>
#include <string>

#include "history/HistoryLog.h"

namespace tavlo {

inline constexpr const char* KHistoryCsvHeader = "time,channel,datum,value,unit,cycle,run,seconds,name";

// Writes the records of the wall-clock minutes [from, to) over the file
// through a temporary one (THistoryOutput), or to stdout when the path is
// "-". Returns the empty text, or why the file could not be written; it is
// then as it was.
std::string WriteHistoryCsv(const THistoryLog& log, int64_t from, int64_t to, const std::string& path);

}  // namespace tavlo
