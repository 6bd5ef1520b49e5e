#pragma once
// The data logs' records as a CSV table for a spreadsheet.
//
// Header row, then one row per record in time order, lines ending in CR LF:
//   time,channel,datum,value,unit,cycle,run,seconds,name,device
//   2026-12-14T13:05:36+01:00,1,-2215,-22.15,C,42,1,derived,,main
//   2026-12-14T13:05:36+01:00,2,65.3,65.3,%,42,1,derived,Humidity,freezer
// time: local wall-clock time in ISO 8601 with its offset from UTC: the
// minute the stamp names and the second within it that the record's cycle
// count implies (see THistoryLog), which the column `seconds` says; datum: as
// logged, without the padding; value and unit: the datum in degrees C where
// the run's header declares the channel a temperature, a named channel's
// reading and the unit its header line gives (as the log has it), else empty;
// name: the named channel's name; run: 1 for the first header block in the
// file, 0 for records before any; device: whose log the record is from.
//
// The device column is the last, so that a script that reads the columns by
// their place finds the others where they always were.
//
// Records of several logs are merged by the minutes their stamps name; those
// of one minute come log by log, each log's in its own order, so the rows of
// one device are exactly the rows its log alone gives.
#include <cstdint>
#include <string>
#include <vector>

#include "history/HistoryLog.h"
#include "history/HistorySources.h"

namespace tavlo {

inline constexpr const char* KHistoryCsvHeader = "time,channel,datum,value,unit,cycle,run,seconds,name,device";

// Writes the records of the wall-clock minutes [from, to) over the file
// through a temporary one (THistoryOutput), or to stdout when the path is
// "-". Returns the empty text, or why the file could not be written; it is
// then as it was.
std::string WriteHistoryCsv(const std::vector<THistorySource>& logs, int64_t from, int64_t to,
                            const std::string& path);
// One log, the device's.
std::string WriteHistoryCsv(const THistoryLog& log, int64_t from, int64_t to, const std::string& path,
                            const std::string& device = KMainDevice);

// How far wall-clock minutes stand from UTC, as "+01:00", in the zone that TZ
// names when it is made.
//
// Asked through a QDateTime of the minute's local time, as an export once
// did for every minute, the C library looks at /etc/localtime again for each
// one (when TZ is unset): nine tenths of a year's export. Here the offset is
// taken from the C library's record of the zone (localtime_r, which keeps
// what it read): once per day in a day with no change of offset near, once
// per hour in the hours of a day that has one, and only in the hours next to
// the change itself, minute by minute as a QDateTime gives it, so that a
// minute the change skips or repeats is given what it always was. Each day's
// offset is checked against a QDateTime's once.
class THistoryUtcOffsets {
public:
  THistoryUtcOffsets();
  // Six characters, not terminated, and two more that may be read with them.
  const char* At(int64_t minute) {
    // Nearly every minute: one of a day whose offset is one all day.
    if (minute >= steadyFrom_ && minute < steadyTo_) return dayText_;
    return AtOther(minute);
  }

private:
  enum class TMode { Day, Hours, Minutes };
  const char* AtOther(int64_t minute);
  // The minutes of the day taken in TMode::Day; an empty range else.
  int64_t steadyFrom_ = 0, steadyTo_ = 0;
  void TakeDay(int64_t day);
  void TakeHour(int64_t hour);

  int64_t day_ = INT64_MIN, hour_ = INT64_MIN, minute_ = INT64_MIN;
  TMode mode_ = TMode::Day;
  int last_ = 0;  // the latest offset found, the guess for the next
  char dayText_[8] = {}, hourText_[8] = {}, minuteText_[8] = {};
  bool hourSteady_ = false;
};

// The offset of one minute as a QDateTime of its local time gives it ("in
// the hour repeated when summer time ends, the first"; "+00:00" for a minute
// that the change to summer time skips).
std::string HistoryUtcOffsetExact(int64_t minute);

}  // namespace tavlo
