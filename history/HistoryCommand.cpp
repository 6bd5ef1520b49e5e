/*
 * Turns the command line of tavlo-history into options and carries out an export without a window.
 * ParseHistoryArgs fills a THistoryOptions and answers with an empty text or a reason for refusal,
 * with ParseWallTime making wall-clock minutes of the times. RunHistoryExport compares the output
 * names with the logs before it opens or writes anything, reads the logs, writes the CSV, then has
 * the PNG drawn by the function passed in. Last it prints the summaries of what was read, in which
 * text from a log is made printable first.
 */
#include "history/HistoryCommand.h"

#include <QDate>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <QRegularExpression>
#include <sys/stat.h>

#include "history/HistoryCsv.h"
#include "history/HistoryLog.h"
#include "history/HistoryOutput.h"

namespace tavlo {

// The time part is optional as a whole: "2026-12-01" gives 00:00 of that day, while an hour
// without minutes does not match.
std::optional<int64_t> ParseWallTime(const std::string& text) {
  static const QRegularExpression re(R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2}))?$)");
  const QRegularExpressionMatch m = re.match(QString::fromStdString(text));
  if (!m.hasMatch()) return std::nullopt;
  const QDate d(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  const int h = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
  const int mi = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
  // The pattern only counts digits, so the ranges are tested here: 2026-02-30 fails as a date, and
  // 24:00 fails on the hour.
  if (!d.isValid() || d.year() < KWallYearMin || d.year() > KWallYearMax || h > 23 || mi > 59) return std::nullopt;
  return WallMinute(d.year(), d.month(), d.day(), h, mi);
}

// The column list comes from KHistoryCsvHeader, which the export writes too, so the two cannot
// differ. The default size, the year range and the exit codes are plain text here and have to be
// changed by hand along with the code.
std::string HistoryUsage() {
  return "Usage: tavlo-history [options] [FILE | FOLDER]...\n"
         "Shows the readings of Tavlo data logs against time, and follows the files (and the\n"
         "readings still waiting in FILE.pending) while Tavlo appends to them. The files are\n"
         "only read. A FOLDER is a working folder: its own DtLgTavlo.txt (device \"main\")\n"
         "and that of each device folder in it (freezer/DtLgTavlo.txt: device \"freezer\").\n"
         "Default: the folder Tavlo works in when started the same way (the current folder,\n"
         "or ~/.local/share/tavlo when started in the home folder or /), as a FOLDER.\n"
         "Several logs are shown and exported together; the CSV's last column names each\n"
         "row's device.\n"
         "\n"
         "Options:\n"
         "  --csv OUT          write the records to OUT (\"-\": stdout) and exit, without\n"
         "                     a window; columns: " + std::string(KHistoryCsvHeader) + "\n"
         "                     (time in ISO 8601, local with its UTC offset; its seconds\n"
         "                     derived from the cycle count)\n"
         "  --png OUT.png      draw the chart into OUT.png and exit, without a window\n"
         "  --size WxH         size of the PNG in pixels (default 1200x400)\n"
         "  --from TIME        start at TIME: 2026-12-01 or 2026-12-01T06:30 (local time,\n"
         "                     years 1970 to 9999)\n"
         "  --to TIME          end before TIME (same forms); without --from/--to: everything\n"
         "  --strict           with --csv or --png: exit 1 if any line of the log was skipped\n"
         "  --follow           open the viewer and follow the logs as they grow (as it\n"
         "                     always does)\n"
         "  --version          print the version and exit\n"
         "  --help             show this text and exit\n"
         "\n"
         "Without --csv and --png the viewer opens; --from and --to then choose the first view.\n"
         "Keys: arrows pan, + and - zoom, Home shows everything.\n"
         "An output is written whole or not at all, and never over the log itself.\n"
         "Exit status: 0 done, 1 the log or an output file could not be read or written\n"
         "(with --strict: or lines were skipped), 2 the arguments cannot be used.\n";
}

// Stops at the first argument it cannot use. What was set in `out` before that stays set, so `out`
// is complete only when the returned text is empty.
std::string ParseHistoryArgs(const std::vector<std::string>& args, THistoryOptions& out) {
  std::vector<std::string> given;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool inlineValue = false;
    // Only arguments with two dashes are split, so a log named a=b stays whole. The cut is at the
    // first equals sign: --csv=a=b names the file a=b.
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inlineValue = true;
      }
    }
    // Moves `i` past the value, or the loop would read it again as a file. The next argument is
    // taken whatever it begins with, which lets "--csv -" name stdout.
    auto takeValue = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    // An option added to the chain below has to be listed here as well, or giving it twice goes
    // unnoticed.
    const bool known = arg == "--help" || arg == "-h" || arg == "--strict" || arg == "--csv" || arg == "--png" ||
                       arg == "--size" || arg == "--from" || arg == "--to" || arg == "--follow" ||
                       arg == "--version";
    if (known) {
      // Which of two values was meant cannot be told.
      if (std::find(given.begin(), given.end(), arg) != given.end()) return arg + " given twice";
      given.push_back(arg);
    }
    if (arg == "--help" || arg == "-h") {
      out.help = true;
    } else if (arg == "--version") {
      out.version = true;
    } else if (arg == "--follow") {
      // The viewer always follows; a launcher may say so all the same.
      if (inlineValue) return "--follow takes no value";
    } else if (arg == "--strict") {
      if (inlineValue) return "--strict takes no value";
      out.strict = true;
    } else if (arg == "--csv" || arg == "--png" || arg == "--size" || arg == "--from" || arg == "--to") {
      if (!takeValue()) return arg + " needs a value";
      // Catches "--csv=" with nothing behind it. An empty name in the options means that no such
      // output is wanted, so it must not be stored.
      if (value.empty()) return arg + " needs a value";
      if (arg == "--csv") {
        out.csv = value;
      } else if (arg == "--png") {
        // A PNG under another name would be taken for what it is not.
        if (!QString::fromStdString(value).endsWith(".png", Qt::CaseInsensitive))
          return "--png writes PNG only: its name must end in .png; not \"" + value + "\"";
        out.png = value;
      } else if (arg == "--size") {
        // Five digits at most keep toInt well within an int; the bounds below then cut 99999 down
        // to 10000.
        static const QRegularExpression re(R"(^(\d{1,5})x(\d{1,5})$)");
        const QRegularExpressionMatch m = re.match(QString::fromStdString(value));
        if (!m.hasMatch() || m.captured(1).toInt() < 100 || m.captured(2).toInt() < 100 ||
            m.captured(1).toInt() > 10000 || m.captured(2).toInt() > 10000)
          return "--size wants WIDTHxHEIGHT in pixels, 100 to 10000 each, e.g. 1200x400; not \"" + value + "\"";
        out.width = m.captured(1).toInt();
        out.height = m.captured(2).toInt();
      } else {
        const std::optional<int64_t> t = ParseWallTime(value);
        if (!t)
          return arg + " wants a date from 1970 to 9999 such as 2026-12-01 or 2026-12-01T06:30; not \"" + value + "\"";
        (arg == "--from" ? out.from : out.to) = t;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" has only one character and goes on to the files instead.
      return "unknown option " + arg;
    } else {
      out.files.push_back(arg);
    }
  }
  // Tested after the loop because the two may come in either order. Equal times are refused too:
  // the end is exclusive, so the range would hold no minute.
  if (out.from && out.to && *out.to <= *out.from) return "--to must be later than --from";
  // --follow sets no field in the options; its only trace is in `given`.
  if (given.size() > 1 && std::find(given.begin(), given.end(), "--follow") != given.end() && out.Headless())
    return "--follow shows the viewer; it cannot go with --csv or --png";
  return std::string();
}

namespace {

// The sign is copied first and left out of the grouping, or -123456 would become "-,123,456".
std::string WithThousands(int64_t n) {
  const std::string digits = std::to_string(n);
  const size_t sign = digits[0] == '-' ? 1 : 0;
  std::string out = digits.substr(0, sign);
  for (size_t i = sign; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // 1747000 gets one with six left and one with three left, giving 1,747,000.
    if (i > sign && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// A skipped line as one line of text: its start, bytes that are no
// printable ASCII shown as \xNN.
std::string Printable(const std::string& text) {
  // Counts bytes of the input, not of the result: 60 unprintable bytes come out as 240 characters.
  static constexpr size_t kShown = 60;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kShown; ++i) {
    // Where char is signed, a byte such as 0xC3 would be negative and print as FFFFFFC3.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  if (text.size() > kShown) out += "...";
  return out;
}

}  // namespace

std::string HistoryReadSummary(const THistoryLog& log) {
  // A log without any record is still reported, even when no line was skipped: "read 0 records; no
  // record found".
  if (log.SkippedCount() == 0 && log.Count() > 0) return std::string();
  std::string s = "read " + WithThousands(static_cast<int64_t>(log.Count())) + " records";
  if (log.SkippedCount() > 0) {
    s += "; skipped " + WithThousands(log.SkippedCount()) + (log.SkippedCount() == 1 ? " line" : " lines");
    // A channel whose records could not be read is missing from the output:
    // it is named.
    std::string inside = SkippedByChannelText(log);
    if (!log.Skipped().empty())
      inside += (inside.empty() ? "" : "; ") + std::string("first at line ") + std::to_string(log.Skipped()[0].line) +
                ": " + Printable(log.Skipped()[0].text);
    if (!inside.empty()) s += " (" + inside + ")";
  }
  if (log.Count() == 0) s += "; no record found";
  return s;
}

// The device is put in front according to the number of logs, not of lines: with two logs of which
// one has something to say, its line still names the device.
std::vector<std::string> HistoryReadSummaries(const std::vector<THistorySource>& logs) {
  std::vector<std::string> lines;
  for (const THistorySource& s : logs)
    if (std::string summary = HistoryReadSummary(*s.log); !summary.empty())
      lines.push_back(logs.size() == 1 ? summary : s.device + ": " + summary);
  return lines;
}

int RunHistoryExport(const THistoryOptions& options, std::ostream& err, THistoryPngWriter png) {
  std::vector<std::string> outputs;
  if (!options.csv.empty()) outputs.push_back(options.csv);
  if (!options.png.empty()) outputs.push_back(options.png);
  const std::vector<THistoryLogPath> paths = HistoryLogPaths(options.files);
  std::vector<std::string> inputs;
  for (const THistoryLogPath& p : paths) inputs.push_back(p.path);
  // Has to come before any output is begun, since writing over a log would lose its records.
  if (const std::string clash = CheckOutputs(inputs, outputs); !clash.empty()) {
    err << "tavlo-history: " << clash << "; nothing written\n";
    return 2;
  }
  // Each log in a place of its own: the sources point at them.
  std::vector<std::unique_ptr<THistoryLog>> held;
  // These entries only borrow the logs. `held` owns them and is declared first, so it outlives
  // them.
  std::vector<THistorySource> logs;
  for (const THistoryLogPath& p : paths) {
    auto log = std::make_unique<THistoryLog>();
    const THistoryReadResult read = log->Open(p.path, THistoryTail::Take);
    if (read.status != THistoryReadStatus::Ok) {
      // The main log of a folder whose devices have logs may not be there yet.
      struct stat st;
      // Only a log found through a folder may be missing. One named by the user, or one that is
      // there but cannot be read, ends the export.
      if (p.fromFolder && read.status == THistoryReadStatus::Unreadable && ::stat(p.path.c_str(), &st) != 0)
        continue;
      err << "tavlo-history: cannot read " << p.path << ": " << read.error << "\n";
      return 1;
    }
    // The pointer is taken before the move below empties `log`. The log itself stays in place when
    // `held` grows.
    logs.push_back({p.device, log.get()});
    held.push_back(std::move(log));
  }
  // Counted outside the try block so that the out-of-memory message can name it.
  size_t records = 0;
  for (const THistorySource& s : logs) records += s.log->Count();
  try {
    if (!options.csv.empty()) {
      // A missing bound becomes the end of the int64 range, so that every record lies inside.
      const std::string why = WriteHistoryCsv(logs, options.from.value_or(INT64_MIN), options.to.value_or(INT64_MAX),
                                              options.csv);
      if (!why.empty()) {
        err << "tavlo-history: cannot write " << options.csv << ": " << why << "\n";
        return 1;
      }
    }
    if (!options.png.empty()) {
      // Starting the wrong way round makes last >= first true only once some log had a record.
      int64_t first = INT64_MAX, last = INT64_MIN;
      for (const THistorySource& s : logs)
        if (s.log->Count()) {
          first = std::min(first, s.log->Minute(0));
          last = std::max(last, s.log->Minute(s.log->Count() - 1));
        }
      const int64_t from = options.from.value_or(last >= first ? first : 0);
      // One past the last minute, as the end is exclusive: records from minute 100 to 250 give
      // [100, 251). With no records and no bounds the range is [0, 1), which is not empty.
      const int64_t to = options.to.value_or(last >= first ? last + 1 : from + 1);
      // A caller without a drawing function may pass null; asking for a PNG then fails with this
      // reason.
      const std::string why = png ? png(options, logs, from, to) : std::string("this program draws no PNG");
      if (!why.empty()) {
        err << "tavlo-history: cannot write " << options.png << ": " << why << "\n";
        return 1;
      }
    }
  } catch (const std::bad_alloc&) {
    err << "tavlo-history: out of memory with " << WithThousands(static_cast<int64_t>(records))
        << " records read; nothing written\n";
    return 1;
  }
  bool skipped = false;
  for (const THistorySource& s : logs) skipped = skipped || s.log->SkippedCount() > 0;
  // Goes to `err` because stdout may be carrying the CSV.
  for (const std::string& line : HistoryReadSummaries(logs)) err << "tavlo-history: " << line << "\n";
  // --strict changes only the exit code; the outputs are already written and stay.
  return options.strict && skipped ? 1 : 0;
}

}  // namespace tavlo
