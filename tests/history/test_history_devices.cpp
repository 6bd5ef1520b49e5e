// What the viewer does quickly must do exactly what it did: the CSV of a
// mixed log byte for byte as it was written before, the UTC offsets of every
// minute around a change of zone as Qt gives them, and the chart drawn from
// a line's pixel columns pixel for pixel as with every reading handed over.
// And the logs of several devices at once: named, merged and followed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <fstream>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "history/HistoryCsv.h"
#include "history/HistoryLog.h"
#include "history/HistoryPlot.h"
#include "history/HistorySources.h"
#include "history/HistoryWindow.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"
#include "platform/TestSeams.h"
#include "support/LogTexts.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"
#include "support/YearLog.h"
#include "text/RecordLine.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

void Write(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string Fixture(const std::string& name) { return ReadFileBytes(std::string(TAVLO_SOURCE_DIR) + "/tests/history/data/" + name); }

// The CSV as it was before the device column came: the column added.
std::string WithDevice(const std::string& csv, const std::string& device) {
  std::string out;
  size_t at = 0;
  for (size_t end; (end = csv.find("\r\n", at)) != std::string::npos; at = end + 2)
    out += csv.substr(at, end - at) + (at == 0 ? ",device" : "," + device) + "\r\n";
  return out + csv.substr(at);
}

bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// A record of channel `channel` at the wall-clock time.
std::string Record(const QDateTime& at, int channel, int datum, int cycle) {
  return BuildRecordLine(at, channel, std::to_string(datum), cycle);
}

}  // namespace

// The mixed log (runs before and after a header, the hour the spring skips
// and the one the autumn repeats, a record in the skipped hour, the clock
// set back, named channels, datums with leading zeros, a sign, decimals and
// eleven digits, a cycle count of six digits, a year before 2010 and 2099)
// exported as tavlo-history wrote it before it wrote faster.
TEST(HistoryCsvAsBefore, TheMixedLogByteForByteInTwoZones) {
  const struct {
    const char* zone;
    const char* before;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", "export_cet_before.csv"},
      {"NST3:30NDT,M3.2.0,M11.1.0", "export_nst_before.csv"},
  };
  TempDir dir;
  const std::string log = dir.file("DtLgTavlo.txt");
  Write(log, Fixture("export_log.txt"));
  for (const auto& c : cases) {
    const TTimeZone zone(c.zone);
    THistoryLog history;
    ASSERT_EQ(history.Open(log, THistoryTail::Take).status, THistoryReadStatus::Ok);
    ASSERT_EQ(WriteHistoryCsv(history, INT64_MIN, INT64_MAX, dir.file("out.csv")), "");
    EXPECT_EQ(ReadFileBytes(dir.file("out.csv")), WithDevice(Fixture(c.before), "main")) << c.zone;
  }
}

// Each minute from a day before to a day after each change of offset of a
// year, in zones that change by an hour in either hemisphere, by half an
// hour, at midnight and at an odd offset, and one that never changes: the
// offset worked out a day or an hour at a time is the one a QDateTime of the
// minute gives, the skipped and the repeated minutes included.
TEST(HistoryUtcOffsets, EveryMinuteAroundEachChangeAsQtGivesIt) {
  const char* zones[] = {
      "CET-1CEST,M3.5.0,M10.5.0/3",     // Europe
      "EST5EDT,M3.2.0,M11.1.0",         // North America
      "NST3:30NDT,M3.2.0,M11.1.0",      // half an hour from the hour
      "LHST-10:30LHDT-11,M10.1.0,M4.1.0",  // a change of half an hour, south
      "<-03>3<-02>,M10.3.0/0,M2.3.0/0",    // at midnight
      "UTC0",
  };
  for (const char* tz : zones) {
    const TTimeZone zone(tz);
    THistoryUtcOffsets fast;
    int checked = 0;
    std::string previous;
    // Find the changes hour by hour over 2026, then look at every minute
    // around each; the hours between are checked as they go.
    for (int64_t hour = WallMinute(2026, 1, 1, 0, 0) / 60; hour < WallMinute(2027, 1, 1, 0, 0) / 60; ++hour) {
      const std::string exact = HistoryUtcOffsetExact(hour * 60);
      ASSERT_EQ(std::string(fast.At(hour * 60), 6), exact) << tz << " at " << WallMinuteIso(hour * 60);
      if (!previous.empty() && exact != previous) {
        THistoryUtcOffsets around;
        for (int64_t m = (hour - 24) * 60; m < (hour + 24) * 60; ++m, ++checked)
          ASSERT_EQ(std::string(around.At(m), 6), HistoryUtcOffsetExact(m)) << tz << " at " << WallMinuteIso(m);
      }
      previous = exact;
    }
    EXPECT_EQ(checked > 0, std::string(tz) != "UTC0") << tz;
  }
}

namespace {

// A plot showing the log, and beside it the same plot whose lines are
// handed every point, as QCustomPlot graphs of their own.
QImage Drawn(THistoryPlot& plot, const QSize& size) { return plot.toPixmap(size.width(), size.height()).toImage(); }

QImage DrawnWithEveryPoint(THistoryPlot& plot, const QSize& size) {
  const int lines = plot.graphCount();
  std::vector<QCPGraph*> every;
  for (int g = 0; g < lines; ++g) {
    QCPGraph* line = plot.graph(g);
    auto* all = new QCPGraph(line->keyAxis(), line->valueAxis());
    all->setPen(line->pen());
    all->setAdaptiveSampling(true);
    all->data()->set(plot.LinePoints(g), true);
    all->removeFromLegend();
    every.push_back(all);
  }
  for (int g = 0; g < lines; ++g) plot.graph(g)->setVisible(false);
  const QImage image = Drawn(plot, size);
  for (QCPGraph* g : every) plot.removeGraph(g);
  for (int g = 0; g < lines; ++g) plot.graph(g)->setVisible(true);
  return image;
}

}  // namespace

// Three weeks at one reading per 18 s in three runs with outages, a second
// channel of its own, and a stretch where readings come 6 minutes apart:
// views of all of it, of a day, of an outage's edges, of a few minutes (no
// column holds two readings), starting within a column, and at widths that
// make a column hold a fraction of a reading to thousands.
TEST(HistoryPlotColumns, TheSamePictureAsWithEveryReading) {
  TempDir dir;
  const std::string log = dir.file("DtLgTavlo.txt");
  {
    YearLogShape shape;
    shape.first = QDate(2026, 3, 1);
    shape.days = 21;
    shape.runs = 3;
    shape.outageHours = 7;
    WriteYearLog(log, shape);
  }
  Lines more;
  for (int i = 0; i < 300; ++i) {
    const QDateTime at(QDate(2026, 3, 22), QTime(0, 0).addSecs(i * 360));
    more.push_back(Record(at, 2, 500 + (i * 37) % 200, 100000 + i * 60));
    more.push_back(Record(at, 1, -300 + (i * 53) % 900, 100000 + i * 60));
  }
  AppendToFile(log, CrLf(more));
  THistoryLog history;
  ASSERT_EQ(history.Open(log).status, THistoryReadStatus::Ok);
  ASSERT_GT(history.Count(), 90000u);

  THistoryPlot plot;
  plot.resize(900, 300);
  plot.ShowLog(&history);
  ASSERT_EQ(plot.graphCount(), 2);
  const int64_t start = WallMinute(2026, 3, 1, 0, 0);
  const struct {
    double fromMinute, toMinute;  // from the first day's midnight
    QSize size;
  } views[] = {
      {0, 22 * 1440, {900, 300}},
      {0, 22 * 1440, {333, 200}},
      {3 * 1440, 4 * 1440, {900, 300}},
      {7 * 1440 - 90, 7 * 1440 + 600, {900, 300}},
      {10 * 1440 + 2.3, 10 * 1440 + 7.1, {900, 300}},
      {10 * 1440 + 0.37, 10 * 1440 + 93.71, {1203, 411}},
      {21 * 1440 - 300, 21 * 1440 + 1800, {700, 250}},
      {-300, 30, {500, 300}},
  };
  for (const auto& v : views) {
    plot.xAxis->setRange(THistoryPlot::KeyOfMinute(start) + v.fromMinute * 60,
                         THistoryPlot::KeyOfMinute(start) + v.toMinute * 60);
    const QImage columns = Drawn(plot, v.size);
    const QImage every = DrawnWithEveryPoint(plot, v.size);
    ASSERT_EQ(columns.size(), every.size());
    int differ = 0;
    for (int y = 0; y < columns.height(); ++y)
      for (int x = 0; x < columns.width(); ++x) differ += columns.pixel(x, y) != every.pixel(x, y);
    EXPECT_EQ(differ, 0) << "view from minute " << v.fromMinute << " to " << v.toMinute;
    // And there is a line to see in the views that hold readings.
    if (v.toMinute > 0) {
      int coloured = 0;
      for (int y = 0; y < columns.height(); ++y)
        for (int x = 0; x < columns.width(); ++x) coloured += qBlue(columns.pixel(x, y)) > qRed(columns.pixel(x, y)) + 60;
      EXPECT_GT(coloured, 20) << "view from minute " << v.fromMinute;
    }
  }
}

// Which log is whose: a working folder gives its own log and each device
// folder's; a file its folder's device, "main" or its own name.
TEST(HistorySources, DevicesOfFoldersAndFiles) {
  TempDir dir;
  const std::string work = dir.file("work");
  for (const char* folder : {"work", "work/freezer", "work/weather-2", "work/no_log", "work/bad name", "other"})
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir.file(folder))));
  for (const char* file : {"work/DtLgTavlo.txt", "work/freezer/DtLgTavlo.txt", "work/weather-2/DtLgTavlo.txt",
                           "work/bad name/DtLgTavlo.txt", "other/DtLgTavlo.txt", "2026.txt", "copy.of.log"})
    Write(dir.file(file), CrLf({"26c14n05,1,   17,    0"}));
  ASSERT_EQ(::symlink("work/freezer/DtLgTavlo.txt", dir.file("link.txt").c_str()), 0);

  auto names = [](const std::vector<THistoryLogPath>& logs) {
    std::string out;
    for (const THistoryLogPath& l : logs) out += (out.empty() ? "" : " ") + l.device;
    return out;
  };
  const struct {
    std::vector<std::string> args;
    const char* devices;
  } cases[] = {
      {{work}, "main freezer weather-2"},
      {{work + "/"}, "main freezer weather-2"},
      {{dir.file("work/freezer/DtLgTavlo.txt")}, "freezer"},
      {{dir.file("work/DtLgTavlo.txt")}, "main"},
      {{dir.file("other/DtLgTavlo.txt")}, "main"},
      {{dir.file("2026.txt"), dir.file("copy.of.log")}, "2026 copy.of"},
      // One file under two names is one log; two logs of one name are told apart.
      {{work, dir.file("work/freezer/DtLgTavlo.txt"), dir.file("link.txt")}, "main freezer weather-2"},
      {{dir.file("work/DtLgTavlo.txt"), dir.file("other/DtLgTavlo.txt")}, "main main-2"},
      // A log not there yet is still named.
      {{dir.file("work/no_log/DtLgTavlo.txt")}, "no_log"},
  };
  for (const auto& c : cases) EXPECT_EQ(names(HistoryLogPaths(c.args)), c.devices) << c.args[0];
  EXPECT_FALSE(IsHistoryDeviceName("bad name"));
  EXPECT_FALSE(IsHistoryDeviceName(std::string(33, 'a')));
  EXPECT_TRUE(IsHistoryDeviceName(std::string(32, 'a')));
}

namespace {

// A working folder with the main device and two more, each with a log of
// its own: main and freezer read every 3 minutes, weather every 5, from
// 12:00 on 14 December 2026.
struct TWorkFolder {
  TempDir dir;
  std::string work = dir.file("work");
  TWorkFolder() {
    for (const char* d : {"", "/freezer", "/weather"}) QDir().mkpath(QString::fromStdString(work + d));
    Lines mainLog = KPreamble + DefaultHeaderInFile(), freezer = mainLog, weather = mainLog;
    const QDateTime noon(QDate(2026, 12, 14), QTime(12, 0));
    for (int i = 0; i < 4; ++i) {
      mainLog.push_back(Record(noon.addSecs(180 * i), 1, 2000 + i, 30 * i));
      freezer.push_back(Record(noon.addSecs(180 * i), 1, -1800 - i, 30 * i));
      weather.push_back(Record(noon.addSecs(300 * i), 2, 1000 + i, 50 * i));
    }
    Write(work + "/DtLgTavlo.txt", CrLf(mainLog));
    Write(work + "/freezer/DtLgTavlo.txt", CrLf(freezer));
    Write(work + "/weather/DtLgTavlo.txt", CrLf(weather));
  }
};

struct Ran {
  int code;
  std::string err;
};

Ran RunHistory(const QStringList& args, const std::string& cwd) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(v);
  p.setProcessEnvironment(env);
  p.setWorkingDirectory(QString::fromStdString(cwd));
  p.start(TAVLO_HISTORY_EXE_PATH, args);
  p.waitForFinished(60000);
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardError().toStdString()};
}

// The rows of one device, without their device.
std::string RowsOf(const std::string& csv, const std::string& device) {
  std::string out;
  size_t at = csv.find("\r\n") + 2;
  for (size_t end; (end = csv.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string row = csv.substr(at, end - at);
    const std::string tail = "," + device;
    if (row.size() > tail.size() && row.compare(row.size() - tail.size(), tail.size(), tail) == 0)
      out += row.substr(0, row.size() - tail.size()) + "\r\n";
  }
  return out;
}

}  // namespace

// The folder's logs merged by their minutes, each row saying whose it is,
// and each device's rows just those its log alone gives.
TEST(HistoryDevicesExport, AFolderOfDeviceFoldersToCsvAndPng) {
  const TTimeZone utc("UTC0");
  TWorkFolder w;
  Ran r = RunHistory({"--csv", "all.csv", "work"}, w.dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string all = ReadFileBytes(w.dir.file("all.csv"));
  EXPECT_EQ(all.substr(0, all.find("\r\n")), KHistoryCsvHeader);
  // 12:00 holds a reading of each, in the order of the devices; 12:05 only
  // weather's; 12:06 main's and freezer's.
  EXPECT_NE(all.find("\r\n2026-12-14T12:00:29+00:00,1,2000,20.00,C,0,1,derived,,main\r\n"
                     "2026-12-14T12:00:29+00:00,1,-1800,-18.00,C,0,1,derived,,freezer\r\n"
                     "2026-12-14T12:00:29+00:00,2,1000,10.00,C,0,1,derived,,weather\r\n"
                     "2026-12-14T12:03:29+00:00,1,2001,20.01,C,30,1,derived,,main\r\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find(",weather\r\n2026-12-14T12:06:29+00:00,1,2002,20.02,C,60,1,derived,,main\r\n"), std::string::npos)
      << all;
  for (const char* device : {"main", "freezer", "weather"}) {
    const std::string file = std::string(device) == "main" ? "work/DtLgTavlo.txt" : std::string("work/") + device + "/DtLgTavlo.txt";
    r = RunHistory({"--csv", "one.csv", QString::fromStdString(file)}, w.dir.path());
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string one = ReadFileBytes(w.dir.file("one.csv"));
    EXPECT_EQ(RowsOf(all, device), RowsOf(one, device)) << device;
    EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 5) << device;
  }
  // Several files name their devices the same way.
  r = RunHistory({"--csv", "two.csv", "work/weather/DtLgTavlo.txt", "work/freezer/DtLgTavlo.txt"}, w.dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string two = ReadFileBytes(w.dir.file("two.csv"));
  EXPECT_EQ(RowsOf(two, "freezer"), RowsOf(all, "freezer"));
  EXPECT_EQ(RowsOf(two, "weather"), RowsOf(all, "weather"));
  EXPECT_EQ(RowsOf(two, "main"), "");
  // An output over any of the logs is refused.
  r = RunHistory({"--csv", "work/freezer/DtLgTavlo.txt", "work"}, w.dir.path());
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("is the data log itself"), std::string::npos) << r.err;
  r = RunHistory({"--png", "all.png", "--size", "800x300", "work"}, w.dir.path());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(QImage(QString::fromStdString(w.dir.file("all.png"))).size(), QSize(800, 300));
}

// One line per device and channel, the legend naming both, each in a colour
// of its own; one log alone keeps its names as they were.
TEST(HistoryDevicesPlot, ALinePerDeviceAndChannel) {
  TWorkFolder w;
  std::vector<std::unique_ptr<THistoryLog>> logs;
  std::vector<THistorySource> sources;
  for (const THistoryLogPath& p : HistoryLogPaths({w.work})) {
    logs.push_back(std::make_unique<THistoryLog>());
    ASSERT_EQ(logs.back()->Open(p.path).status, THistoryReadStatus::Ok) << p.path;
    sources.push_back({p.device, logs.back().get()});
  }
  THistoryPlot plot;
  plot.resize(800, 300);
  plot.ShowLogs(sources);
  std::map<QString, QRgb> colours;
  for (int g = 0; g < plot.graphCount(); ++g) colours[plot.graph(g)->name()] = plot.graph(g)->pen().color().rgb();
  const QString c = QString::fromUtf8(", \u00B0C");
  ASSERT_EQ(colours.size(), 3u);
  EXPECT_TRUE(colours.count("main: channel 1" + c));
  EXPECT_TRUE(colours.count("freezer: channel 1" + c));
  EXPECT_TRUE(colours.count("weather: channel 2" + c));
  std::set<QRgb> distinct;
  for (const auto& [name, rgb] : colours) distinct.insert(rgb);
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_TRUE(plot.legend->visible());
  EXPECT_EQ(plot.ViewFrom(), WallMinute(2026, 12, 14, 12, 0));
  EXPECT_EQ(plot.ViewTo(), WallMinute(2026, 12, 14, 12, 15) + 1);
  // Hovering names the device of the nearest record.
  plot.ShowMinutes(WallMinute(2026, 12, 14, 12, 4), WallMinute(2026, 12, 14, 12, 6));
  plot.replot();  // laid out, though not shown
  const QPointF at(plot.xAxis->coordToPixel(THistoryPlot::KeyOfMinute(WallMinute(2026, 12, 14, 12, 5)) + 29),
                   plot.axisRect()->rect().center().y());
  const THistoryPlot::THit hit = plot.NearestRecord(at);
  EXPECT_EQ(hit.log, 2);
  EXPECT_TRUE(plot.DescribeRecord(hit).startsWith("weather: 26c14m05,2, 1001,   50")) << plot.DescribeRecord(hit).toStdString();

  plot.ShowLogs({sources[1]});
  ASSERT_EQ(plot.graphCount(), 1);
  EXPECT_EQ(plot.graph(0)->name(), "channel 1" + c);
}

// The window on a working folder follows every device's log, and takes up a
// device whose folder and log come later.
TEST(HistoryDevicesWindow, FollowsEachDeviceAndTakesUpNewOnes) {
  std::vector<std::string> boxes;
  SetMessageBoxHookForTests([&](const std::string& text) { boxes.push_back(text); });
  TWorkFolder w;
  THistoryWindow window;
  window.show();
  ASSERT_TRUE(window.OpenLogs({w.work}));
  ASSERT_EQ(window.LogCount(), 3u);
  EXPECT_EQ(window.Device(1), "freezer");
  EXPECT_EQ(window.StatusText(), "12 records, 3 runs, 0 lines skipped in 3 logs");

  AppendToFile(w.work + "/freezer/DtLgTavlo.txt",
               CrLf({Record(QDateTime(QDate(2026, 12, 14), QTime(12, 12)), 1, -1790, 120)}));
  ASSERT_TRUE(WaitFor([&] { return window.Log(1).Count() == 5; })) << window.StatusText().toStdString();
  // The view of everything grew with the log.
  EXPECT_EQ(window.Plot()->ViewTo(), WallMinute(2026, 12, 14, 12, 15) + 1);

  // The folder first, as Tavlo makes it at start; its log at the first flush.
  QDir().mkpath(QString::fromStdString(w.work + "/inverter"));
  for (int i = 0; i < 5; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(window.LogCount(), 3u);
  Write(w.work + "/inverter/DtLgTavlo.txt",
        CrLf(DefaultHeaderInFile() + Lines{Record(QDateTime(QDate(2026, 12, 14), QTime(13, 0)), 1, 4000, 0)}));
  ASSERT_TRUE(WaitFor([&] { return window.LogCount() == 4; })) << window.StatusText().toStdString();
  EXPECT_EQ(window.Device(3), "inverter");
  EXPECT_EQ(window.Log(3).Count(), 1u);
  EXPECT_EQ(window.Plot()->ViewTo(), WallMinute(2026, 12, 14, 13, 0) + 1);
  bool named = false;
  for (int g = 0; g < window.Plot()->graphCount(); ++g)
    named = named || window.Plot()->graph(g)->name().startsWith("inverter: channel 1");
  EXPECT_TRUE(named);

  // The CSV of the window holds every device.
  ASSERT_TRUE(window.ExportCsv(w.dir.file("view.csv"), false));
  const std::string csv = ReadFileBytes(w.dir.file("view.csv"));
  for (const char* device : {",main\r\n", ",freezer\r\n", ",weather\r\n", ",inverter\r\n"})
    EXPECT_NE(csv.find(device), std::string::npos) << device;
  EXPECT_TRUE(boxes.empty());
  SetMessageBoxHookForTests(nullptr);
}
