#pragma once
// The command line of tavlo-history, and its use without a window: exporting
// a log to CSV or PNG from a script.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "history/HistoryLog.h"
#include "history/HistorySources.h"

namespace tavlo {

struct THistoryOptions {
  // Logs and working folders (see HistorySources.h); none: the default log.
  std::vector<std::string> files;
  std::string csv, png;
  int width = 1200, height = 400;
  std::optional<int64_t> from, to;  // wall-clock minutes; to is exclusive
  bool strict = false;  // skipped lines make an export fail
  bool help = false;
  bool version = false;
  bool Headless() const { return !csv.empty() || !png.empty(); }
};

// Reads the arguments after the program's name. Returns the empty text, or a
// one-line reason they cannot be used.
std::string ParseHistoryArgs(const std::vector<std::string>& args, THistoryOptions& out);

// What --help prints.
std::string HistoryUsage();

// "2026-12-01", "2026-12-01T06:30" or "2026-12-01 06:30" of the years 1970 to
// 9999 as a wall-clock minute; nothing when the text is no such time.
std::optional<int64_t> ParseWallTime(const std::string& text);

// Writes the CSV and/or PNG the options ask for, of every log they name,
// making the QApplication the PNG needs if there is none. Returns the exit code: 0 done, 1 the log or an
// output could not be read or written (or, with --strict, lines were
// skipped), 2 an output would overwrite the log or another output. A
// failure's reason goes to err as one line; so does, after an export, what
// was read when lines were skipped or no record was found.
int RunHistoryHeadless(const THistoryOptions& options, std::ostream& err);

// Draws the logs' wall-clock minutes [from, to) into the options' PNG;
// returns the empty text or why it could not be written.
using THistoryPngWriter = std::string (*)(const THistoryOptions& options, const std::vector<THistorySource>& logs,
                                          int64_t from, int64_t to);
// RunHistoryHeadless with the PNG drawn by `png`, which a CSV alone does
// not need: an export to CSV runs without the libraries that draw.
int RunHistoryExport(const THistoryOptions& options, std::ostream& err, THistoryPngWriter png);

// "read 1,747,000 records; skipped 3 lines (first at line 12: #~ noise ~#)",
// or the empty text when every line was read and there were records.
std::string HistoryReadSummary(const THistoryLog& log);
// The same of several logs, a line per log that has something to say, each
// beginning with its device ("freezer: read ..."); with one log, its line.
std::vector<std::string> HistoryReadSummaries(const std::vector<THistorySource>& logs);

}  // namespace tavlo
