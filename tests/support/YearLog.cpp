/*
 * Generates a data log from a simulated clock that counts seconds from the first day. Each step
 * writes one record, and crossing into a new run first skips the outage, then writes a header
 * block and restarts the cycle count. Lines collect in a buffer that goes to the file in chunks,
 * while the facts are tallied along the way for the caller to compare with.
 */
#include "support/YearLog.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "support/LogTexts.h"
#include "text/DoneWithLib.h"

namespace tavlo::test {

YearLogFacts WriteYearLog(const std::string& path, const YearLogShape& shape) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot create " + path);
  YearLogFacts facts;
  std::string out;
  auto put = [&](const std::string& line) {
    out += line;
    out += "\r\n";
    ++facts.lines;
    // Bytes are tallied as the buffer is emptied, so the remainder after the loop must be added as
    // well.
    if (out.size() > (1 << 20)) {
      std::fwrite(out.data(), 1, out.size(), f);
      facts.bytes += static_cast<int64_t>(out.size());
      out.clear();
    }
  };
  for (const auto& l : KPreamble) put(l);

  const int64_t total = int64_t(shape.days) * 86400;
  const int64_t runLength = total / shape.runs;
  const int64_t recordsTotal = total / shape.secondsPerRecord;
  // With the defaults 1,752,000 records over 12 bad lines gives one every 146,000, the first after
  // record 73,000.
  const int64_t badEvery = shape.badLines > 0 ? recordsTotal / shape.badLines : 0;
  int64_t cycle = 0;
  int run = -1;
  std::string hourPrefix;
  int64_t prefixHour = -1;
  for (int64_t t = 0; t < total; t += shape.secondsPerRecord) {
    const int thisRun = static_cast<int>(t / runLength);
    if (thisRun != run) {
      // The first run starts at t = 0 with no outage before it.
      if (run >= 0) {
        t += int64_t(shape.outageHours) * 3600;  // nobody ran Tavlo for a while
        // An outage reaching past the end must not leave a header without records.
        if (t >= total) break;
      }
      run = thisRun;
      for (const auto& l : DefaultHeaderInFile()) put(l);
      cycle = 0;
    }
    const int64_t hour = t / 3600;
    if (hour != prefixHour) {
      // The stamp is built once per hour and its two minute digits cut off: "26101a00" leaves
      // "26101a".
      const std::string stamp =
          SBuildQelDateTime(QDateTime(shape.first.addDays(hour / 24), QTime(int(hour % 24), 0)), 6);
      hourPrefix = stamp.substr(0, stamp.size() - 2);
      prefixHour = hour;
    }
    const int minute = static_cast<int>((t / 60) % 60);
    // A day's swing around a season's swing, in hundredths of a degree.
    const double day = double(t) / 86400.0;
    // The sum stays within 800 ± 1937, so -1137 to 2737, which fits the five-character field.
    const int datum = static_cast<int>(std::lround(800 - 1500 * std::cos(2 * M_PI * (day - 15) / 365) -
                                                   400 * std::cos(2 * M_PI * (day - 0.1)) +
                                                   37 * std::sin(double(t) / 97.0)));
    char mm[3] = {char('0' + minute / 10), char('0' + minute % 10), 0};
    put(hourPrefix + mm + ",1," + SAddSpacesLeft(std::to_string(datum), 5) + "," +
        SAddSpacesLeft(std::to_string(cycle), 5));
    ++facts.records;
    // From 100,002 on, the count is wider than its padding.
    cycle += 3;
    if (badEvery > 0 && facts.records % badEvery == badEvery / 2) {
      put(facts.badLines % 2 ? "26c1" : "#~ line noise ~#");
      ++facts.badLines;
    }
  }
  std::fwrite(out.data(), 1, out.size(), f);
  facts.bytes += static_cast<int64_t>(out.size());
  if (std::fclose(f) != 0) throw std::runtime_error("cannot write " + path);
  return facts;
}

}  // namespace tavlo::test
