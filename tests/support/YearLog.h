#pragma once
// A long data log made up for measuring the history viewer: one channel-1
// record every few seconds, several runs with an outage before each, and a
// few lines that are no records.
#include <QDate>
#include <cstdint>
#include <string>

namespace tavlo::test {

struct YearLogShape {
  QDate first = QDate(2026, 1, 1);
  int days = 365;
  int secondsPerRecord = 18;
  int runs = 6;            // each after an outage of outageHours
  int outageHours = 5;
  int badLines = 12;       // spread over the file
};

struct YearLogFacts {
  int64_t records = 0;
  int64_t lines = 0;
  int64_t badLines = 0;
  int64_t bytes = 0;
};

// Writes the log, preamble and headers included; throws on a write failure.
YearLogFacts WriteYearLog(const std::string& path, const YearLogShape& shape = {});

}  // namespace tavlo::test
