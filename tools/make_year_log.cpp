// Writes a made-up data log for trying and measuring tavlo-history:
//   make_year_log OUT.txt [DAYS] [SECONDS_PER_RECORD]
// Default: a year from 2026-01-01 at one record per 18 s, six runs.
#include <cstdio>
#include <cstdlib>

#include "support/YearLog.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_year_log OUT.txt [DAYS] [SECONDS_PER_RECORD]\n");
    return 2;
  }
  tavlo::test::YearLogShape shape;
  if (argc > 2) shape.days = std::atoi(argv[2]);
  if (argc > 3) shape.secondsPerRecord = std::atoi(argv[3]);
  if (shape.days < 1 || shape.secondsPerRecord < 1) {
    std::fprintf(stderr, "make_year_log: DAYS and SECONDS_PER_RECORD must be positive\n");
    return 2;
  }
  const tavlo::test::YearLogFacts f = tavlo::test::WriteYearLog(argv[1], shape);
  std::printf("%lld lines, %lld records, %lld bad lines, %lld bytes\n", (long long)f.lines, (long long)f.records,
              (long long)f.badLines, (long long)f.bytes);
  return 0;
}
