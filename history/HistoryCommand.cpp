#include "history/HistoryCommand.h"

#include <QApplication>
#include <QDate>
#include <cstdio>
#include <memory>
#include <QRegularExpression>

#include "history/HistoryCsv.h"
#include "history/HistoryLog.h"
#include "history/HistoryPlot.h"

namespace tavlo {

std::optional<int32_t> ParseWallTime(const std::string& text) {
  static const QRegularExpression re(R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2}))?$)");
  const QRegularExpressionMatch m = re.match(QString::fromStdString(text));
  if (!m.hasMatch()) return std::nullopt;
  const QDate d(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
  const int h = m.captured(4).isEmpty() ? 0 : m.captured(4).toInt();
  const int mi = m.captured(5).isEmpty() ? 0 : m.captured(5).toInt();
  if (!d.isValid() || d.year() < 1900 || h > 23 || mi > 59) return std::nullopt;
  return WallMinute(d.year(), d.month(), d.day(), h, mi);
}

std::string HistoryUsage() {
  return "Usage: tavlo-history [options] [FILE]\n"
         "Shows the readings of a Tavlo data log (default: DtLgTavlo.txt in the current folder)\n"
         "against time, and follows the file while Tavlo appends to it. The file is only read.\n"
         "\n"
         "Options:\n"
         "  --csv OUT.csv      write the records to OUT.csv and exit, without a window:\n"
         "                     time,channel,datum,value,unit,cycle,run (time in ISO 8601, local)\n"
         "  --png OUT.png      draw the chart into OUT.png and exit, without a window\n"
         "  --size WxH         size of the PNG in pixels (default 1200x400)\n"
         "  --from TIME        start at TIME: 2026-12-01 or 2026-12-01T06:30 (local time)\n"
         "  --to TIME          end before TIME (same forms); without --from/--to: everything\n"
         "  --help             show this text and exit\n"
         "\n"
         "Without --csv and --png the viewer opens; --from and --to then choose the first view.\n"
         "Exit status: 0 done, 1 the log or an output file could not be read or written,\n"
         "2 the arguments cannot be used.\n";
}

std::string ParseHistoryArgs(const std::vector<std::string>& args, THistoryOptions& out) {
  bool haveFile = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::string value;
    bool inlineValue = false;
    if (arg.rfind("--", 0) == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inlineValue = true;
      }
    }
    auto takeValue = [&]() -> bool {
      if (inlineValue) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      out.help = true;
    } else if (arg == "--csv" || arg == "--png" || arg == "--size" || arg == "--from" || arg == "--to") {
      if (!takeValue()) return arg + " needs a value";
      if (value.empty()) return arg + " needs a value";
      if (arg == "--csv") {
        out.csv = value;
      } else if (arg == "--png") {
        out.png = value;
      } else if (arg == "--size") {
        static const QRegularExpression re(R"(^(\d{1,5})x(\d{1,5})$)");
        const QRegularExpressionMatch m = re.match(QString::fromStdString(value));
        if (!m.hasMatch() || m.captured(1).toInt() < 100 || m.captured(2).toInt() < 100 ||
            m.captured(1).toInt() > 10000 || m.captured(2).toInt() > 10000)
          return "--size wants WIDTHxHEIGHT in pixels, 100 to 10000 each, e.g. 1200x400; not \"" + value + "\"";
        out.width = m.captured(1).toInt();
        out.height = m.captured(2).toInt();
      } else {
        const std::optional<int32_t> t = ParseWallTime(value);
        if (!t) return arg + " wants a date such as 2026-12-01 or 2026-12-01T06:30; not \"" + value + "\"";
        (arg == "--from" ? out.from : out.to) = t;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return "unknown option " + arg;
    } else {
      if (haveFile) return "one data log only; also given: " + arg;
      out.file = arg;
      out.fileGiven = haveFile = true;
    }
  }
  if (out.from && out.to && *out.to <= *out.from) return "--to must be later than --from";
  return std::string();
}

int RunHistoryHeadless(const THistoryOptions& options, std::ostream& err) {
  THistoryLog log;
  const THistoryReadResult read = log.Open(options.file);
  if (read.status != THistoryReadStatus::Ok) {
    err << "tavlo-history: cannot read " << options.file << ": " << read.error << "\n";
    return 1;
  }
  const int32_t from = options.from.value_or(log.Count() ? log.Minute(0) : 0);
  const int32_t to = options.to.value_or(log.Count() ? log.Minute(log.Count() - 1) + 1 : from + 1);
  if (!options.csv.empty()) {
    const std::string why = WriteHistoryCsv(log, options.from.value_or(INT32_MIN), options.to.value_or(INT32_MAX),
                                            options.csv);
    if (!why.empty()) {
      err << "tavlo-history: cannot write " << options.csv << ": " << why << "\n";
      return 1;
    }
  }
  if (!options.png.empty()) {
    // A script's error output carries our one line, not Qt's notes about
    // its surroundings.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& msg) {
      if (type == QtCriticalMsg || type == QtFatalMsg) std::fprintf(stderr, "%s\n", qPrintable(msg));
    });
    std::unique_ptr<QApplication> app;
    if (!QApplication::instance()) {
      static int argc = 1;
      static char name[] = "tavlo-history";
      static char* argv[] = {name, nullptr};
      app = std::make_unique<QApplication>(argc, argv);
    }
    THistoryPlot plot;
    plot.ShowLog(&log);
    plot.ShowMinutes(from, to);
    if (!plot.savePng(QString::fromStdString(options.png), options.width, options.height)) {
      err << "tavlo-history: cannot write " << options.png << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace tavlo
