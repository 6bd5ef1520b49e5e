// The viewer's window on a log that Tavlo is still writing, and the command
// line of the program itself.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QProcess>
#include <QStatusBar>
#include <QDir>
#include <QKeyEvent>
#include <cmath>
#include <QFileInfo>
#include <fcntl.h>
#include <sys/stat.h>
#include <fstream>
#include <unistd.h>

#include "platform/TestSeams.h"
#include "history/HistoryWindow.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"
#include "support/LogTexts.h"
#include "support/TempDir.h"
#include "support/TimeZone.h"
#include "text/RecordLine.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

// Runs the event loop until the condition holds or the time is up.
bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

class HistoryWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetMessageBoxHookForTests([this](const std::string& text) { boxes.push_back(text); });
  }
  void TearDown() override { SetMessageBoxHookForTests(nullptr); }
  std::vector<std::string> boxes;
  TempDir dir;
};

}  // namespace

TEST_F(HistoryWindowTest, FollowsTheLogAsTavloFlushesIt) {
  const std::string path = dir.file("DtLgTavlo.txt");
  AppendToFile(path, CrLf(KPreamble + DefaultHeaderInFile() + Lines{"26c14n05,1,-2215,    0", "garbage"} +
                    DefaultHeaderInFile() + Lines{"26c15a00,1,-2100,    0"}) +
                   "26c15a00,1,-20");  // the flush is still under way
  const std::string before = ReadFileBytes(path);
  THistoryWindow w;
  w.show();
  ASSERT_TRUE(w.OpenLog(path));
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(w.Log().Count(), 2u);
  EXPECT_EQ(w.StatusText(), "2 records, 2 runs, 1 lines skipped");
  EXPECT_EQ(w.Plot()->LinePoints(0).size(), 3);  // two readings and the break between the runs

  w.ShowSkippedLines();
  ASSERT_TRUE(w.SkippedView());
  EXPECT_EQ(w.SkippedView()->toPlainText().toStdString(), "line 22: garbage\n");

  // The rest of the torn line and one more, as the next flush writes them;
  // nothing but the file watcher tells the window.
  AppendToFile(path, "00,    3\r\n" + CrLf({"26c15a01,1,-1990,    6", "#"}));
  ASSERT_TRUE(WaitFor([&] { return w.Log().Count() == 4; })) << w.Log().Count();
  EXPECT_EQ(w.Log().RecordText(2), "26c15a00,1,-2000,    3");
  EXPECT_EQ(w.Log().Line(2), 39);
  EXPECT_EQ(w.StatusText(), "4 records, 2 runs, 2 lines skipped");
  EXPECT_EQ(w.Plot()->LinePoints(0).size(), 5);
  // The view of everything grew with the log.
  EXPECT_EQ(w.Plot()->ViewFrom(), WallMinute(2026, 12, 14, 13, 5));
  EXPECT_EQ(w.Plot()->ViewTo(), WallMinute(2026, 12, 15, 0, 1) + 1);
  // The open list of skipped lines keeps up.
  EXPECT_EQ(w.SkippedView()->toPlainText().toStdString(), "line 22: garbage\nline 41: #\n");

  // Hovering over the chart names the nearest record as the file has it.
  w.Plot()->ShowMinutes(WallMinute(2026, 12, 15, 0, 0) - 5, WallMinute(2026, 12, 15, 0, 0) + 5);
  const double x = w.Plot()->xAxis->coordToPixel(THistoryPlot::KeyOfMinute(WallMinute(2026, 12, 15, 0, 1)));
  const QPointF at(x, w.Plot()->axisRect()->rect().center().y());
  QMouseEvent move(QEvent::MouseMove, at, w.Plot()->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w.Plot(), &move);
  const QString hover = w.statusBar()->findChildren<QLabel*>().at(0)->text();
  EXPECT_TRUE(hover.startsWith("26c15a01,1,-1990,    6   line 40")) << hover.toStdString();

  // The viewer never wrote to the log.
  EXPECT_EQ(ReadFileBytes(path), before + "00,    3\r\n" + CrLf({"26c15a01,1,-1990,    6", "#"}));
}

TEST_F(HistoryWindowTest, ViewsOfTheLastDayWeekAndAll) {
  const TTimeZone utc("UTC0");
  const std::string path = dir.file("DtLgTavlo.txt");
  AppendToFile(path, CrLf({"26c01a00,1,    1,    0", "26c14m00,1,    2,    3", "26c16m00,1,    3,    6"}));
  THistoryWindow w;
  ASSERT_TRUE(w.OpenLog(path));
  const int64_t last = WallMinute(2026, 12, 16, 12, 0) + 1;
  EXPECT_EQ(w.Plot()->ViewFrom(), WallMinute(2026, 12, 1, 0, 0));
  EXPECT_EQ(w.Plot()->ViewTo(), last);
  w.Plot()->ShowLast(24);
  EXPECT_EQ(w.Plot()->ViewFrom(), last - 24 * 60);
  w.Plot()->ShowLast(7 * 24);
  EXPECT_EQ(w.Plot()->ViewFrom(), last - 7 * 24 * 60);
  // The CSV of the view holds only what the view shows.
  ASSERT_TRUE(w.ExportCsv(dir.file("view.csv"), true));
  EXPECT_EQ(ReadFileBytes(dir.file("view.csv")),
            "time,channel,datum,value,unit,cycle,run,seconds,name,device\r\n"
            "2026-12-14T12:00:29+00:00,1,2,,,3,0,derived,,main\r\n"
            "2026-12-16T12:00:29+00:00,1,3,,,6,0,derived,,main\r\n");
  ASSERT_TRUE(w.ExportPng(dir.file("view.png")));
  EXPECT_EQ(QImage(QString::fromStdString(dir.file("view.png"))).size(), w.Plot()->size());
}

TEST_F(HistoryWindowTest, SaysInABoxWhenTheLogCannotBeRead) {
  THistoryWindow w;
  const std::string fifo = dir.file("DtLgTavlo.txt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(w.OpenLog(fifo));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Cannot read " + fifo + ": Not a regular file");
  EXPECT_EQ(w.StatusText(), "0 records, 0 runs, 0 lines skipped");
  EXPECT_FALSE(w.ExportCsv(dir.file("none/x.csv"), false));
  EXPECT_EQ(boxes.size(), 2u);
}

// Opened in Tavlo's folder before its first run wrote the log: the window
// says where it looks and shows the log as soon as it is there.
TEST_F(HistoryWindowTest, WaitsForTheFirstRecordsOfANewLog) {
  THistoryWindow empty;
  EXPECT_EQ(empty.StatusText(), "0 records, 0 runs, 0 lines skipped");
  // The axis shows today, not 1970.
  const QDateTime now = QDateTime::currentDateTime();
  const int64_t today = WallMinute(now.date().year(), now.date().month(), now.date().day(), 0, 0);
  EXPECT_GE(empty.Plot()->ViewTo(), today);

  const std::string path = dir.file("DtLgTavlo.txt");
  THistoryWindow w;
  w.show();
  EXPECT_FALSE(w.OpenLog(path));
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(w.Waiting());
  EXPECT_EQ(w.StatusText().toStdString(),
            "No data log yet at " + QFileInfo(QString::fromStdString(path)).absoluteFilePath().toStdString() +
                ": waiting for Tavlo's first records");
  AppendToFile(path, CrLf(KPreamble + DefaultHeaderInFile() + Lines{"26c14n05,1,-2215,    0", "26c14n05,1,-2214,    3"}));
  ASSERT_TRUE(WaitFor([&] { return w.Log().Count() == 2; })) << w.StatusText().toStdString();
  EXPECT_FALSE(w.Waiting());
  EXPECT_EQ(w.StatusText(), "2 records, 1 runs, 0 lines skipped");
  EXPECT_EQ(w.Plot()->ViewFrom(), WallMinute(2026, 12, 14, 13, 5));
  // And it goes on following it.
  AppendToFile(path, CrLf({"26c14n06,1,-2213,    6"}));
  ASSERT_TRUE(WaitFor([&] { return w.Log().Count() == 3; }));
  EXPECT_TRUE(boxes.empty());
}

// The arrows pan by a tenth of the view, + and - zoom around its centre.
TEST_F(HistoryWindowTest, KeysPanAndZoomAsTheMouseDoes) {
  THistoryWindow w;
  w.Plot()->ShowMinutes(WallMinute(2026, 12, 14, 0, 0), WallMinute(2026, 12, 14, 10, 0));
  const QCPRange start = w.Plot()->xAxis->range();
  const struct {
    int key;
    double lower, upper;  // the range that follows, in hours from 00:00
  } steps[] = {
      {Qt::Key_Right, 1, 11},
      {Qt::Key_Left, 0, 10},
      {Qt::Key_Plus, 5 - 5 * 0.85, 5 + 5 * 0.85},
      {Qt::Key_Minus, 0, 10},
      {Qt::Key_Equal, 5 - 5 * 0.85, 5 + 5 * 0.85},
  };
  for (const auto& s : steps) {
    QKeyEvent press(QEvent::KeyPress, s.key, Qt::NoModifier);
    QApplication::sendEvent(w.Plot(), &press);
    EXPECT_NEAR(w.Plot()->xAxis->range().lower, start.lower + s.lower * 3600, 1) << s.key;
    EXPECT_NEAR(w.Plot()->xAxis->range().upper, start.lower + s.upper * 3600, 1) << s.key;
  }
}

// The chart draws each reading at its time, and a record that places the
// earlier ones of its run anew moves them on the chart too.
TEST_F(HistoryWindowTest, DrawsEachReadingAtItsSecond) {
  const std::string path = dir.file("DtLgTavlo.txt");
  AppendToFile(path, CrLf(DefaultHeaderInFile() + Lines{"26c14n05,1,  100,    0", "26c14n05,1,  200,    3"}));
  THistoryWindow w;
  w.show();
  ASSERT_TRUE(w.OpenLog(path));
  auto keys = [&] {
    std::vector<double> k;
    for (const QCPGraphData& p : w.Plot()->LinePoints(0))
      if (!std::isnan(p.value)) k.push_back(p.key);
    return k;
  };
  auto times = [&] {
    std::vector<double> t;
    for (size_t i = 0; i < w.Log().Count(); ++i) t.push_back(double(w.Log().Time(i)));
    return t;
  };
  EXPECT_EQ(keys(), times());
  EXPECT_EQ(keys().size(), 2u);
  AppendToFile(path, CrLf({"26c14n05,1,  300,    6", "26c14n06,1,  400,    9"}));
  ASSERT_TRUE(WaitFor([&] { return w.Log().Count() == 4; }));
  EXPECT_EQ(w.Log().Second(0), 14);
  EXPECT_EQ(keys(), times());
}

namespace {

struct Ran {
  int code;
  std::string out, err;
};

// The program as a script runs it: no display, no platform chosen; under
// the shell's limits when given ("ulimit -f 1").
Ran RunHistory(const QStringList& args, const std::string& cwd, const QString& limits = QString()) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(v);
  p.setProcessEnvironment(env);
  p.setWorkingDirectory(QString::fromStdString(cwd));
  if (limits.isEmpty())
    p.start(TAVLO_HISTORY_EXE_PATH, args);
  else
    p.start("/bin/sh", QStringList{"-c", limits + "; exec \"$0\" \"$@\"", TAVLO_HISTORY_EXE_PATH} + args);
  p.waitForFinished(60000);
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
          p.readAllStandardError().toStdString()};
}

}  // namespace

TEST(HistoryCommandLine, ExportsWithoutADisplay) {
  const TTimeZone utc("UTC0");
  TempDir dir;
  AppendToFile(dir.file("DtLgTavlo.txt"), CrLf(DefaultHeaderInFile() + Lines{"26c14n05,1,-2215,   42", "26c15n05,1,-2214,   45"}));
  Ran r = RunHistory({"--csv", "out.csv", "--from", "2026-12-15"}, dir.path());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(dir.file("out.csv")),
            "time,channel,datum,value,unit,cycle,run,seconds,name,device\r\n2026-12-15T13:05:29+00:00,1,-2214,-22.14,C,45,1,derived,,main\r\n");
  r = RunHistory({"--png", "day.png", "--size", "640x240", "--from", "2026-12-14T12:00", "--to", "2026-12-15T14:00",
                  "DtLgTavlo.txt"},
                 dir.path());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(QImage(QString::fromStdString(dir.file("day.png"))).size(), QSize(640, 240));

  r = RunHistory({"--help"}, dir.path());
  EXPECT_EQ(r.code, 0);
  for (const char* option : {"--csv", "--png", "--size", "--from", "--to", "--help"})
    EXPECT_NE(r.out.find(option), std::string::npos) << option;
}

TEST(HistoryCommandLine, RefusesWithOneLineAndANonZeroExit) {
  TempDir dir;
  AppendToFile(dir.file("DtLgTavlo.txt"), CrLf({"26c14n05,1,-2215,   42"}));
  const struct {
    QStringList args;
    int code;
    const char* says;
  } cases[] = {
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"--csv"}, 2, "--csv needs a value"},
      {{"--png", "x.png", "--size", "12x4"}, 2, "--size wants WIDTHxHEIGHT"},
      {{"--png", "x.png", "--size", "wide"}, 2, "--size wants WIDTHxHEIGHT"},
      {{"--csv", "x.csv", "--from", "2026-13-01"}, 2, "--from wants a date"},
      {{"--csv", "x.csv", "--to", "yesterday"}, 2, "--to wants a date"},
      {{"--csv", "x.csv", "--from", "2026-12-02", "--to", "2026-12-01"}, 2, "--to must be later than --from"},
      {{"--csv", "x.csv", "--from", "1969-12-31"}, 2, "--from wants a date from 1970 to 9999"},
      {{"--png", "o.jpg"}, 2, "--png writes PNG only"},
      {{"--png", "o"}, 2, "--png writes PNG only"},
      {{"--csv", "a.csv", "--csv", "b.csv"}, 2, "--csv given twice"},
      {{"--csv", "a.csv", "--from=2026-12-01", "--from", "2026-12-02"}, 2, "--from given twice"},
      {{"--strict=yes", "--csv", "a.csv"}, 2, "--strict takes no value"},
      {{"--csv", "x.csv", "DtLgTavlo.txt", "b.txt"}, 1, "cannot read b.txt: No such file or directory"},
      {{"--csv", "x.csv", "absent.txt"}, 1, "cannot read absent.txt: No such file or directory"},
      // A folder names the log in it.
      {{"--csv", "x.csv", "empty"}, 1, "cannot read empty/DtLgTavlo.txt: No such file or directory"},
      {{"--csv", "no/such/x.csv"}, 1, "cannot write no/such/x.csv"},
      {{}, 1, "no display"},
  };
  const std::string log = ReadFileBytes(dir.file("DtLgTavlo.txt"));
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir.file("empty"))));
  for (const auto& c : cases) {
    const Ran r = RunHistory(c.args, dir.path());
    const std::string what = c.args.join(' ').toStdString();
    EXPECT_EQ(r.code, c.code) << what;
    EXPECT_EQ(r.err.rfind("tavlo-history: ", 0), 0u) << what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
  }
  EXPECT_EQ(ReadFileBytes(dir.file("DtLgTavlo.txt")), log);
  for (const char* name : {"x.csv", "x.png", "a.csv", "b.csv", "o.jpg", "o"})
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.file(name)))) << name;
}

// An output that is the log, under any of its names, or two outputs that are
// one file: refused before anything is written.
TEST(HistoryCommandLine, NeverWritesOverTheLogOrOneOutputTwice) {
  TempDir dir;
  const std::string log = CrLf({"26c14n05,1,-2215,   42"});
  AppendToFile(dir.file("DtLgTavlo.txt"), log);
  ASSERT_EQ(::symlink("DtLgTavlo.txt", dir.file("link.csv").c_str()), 0);
  ASSERT_EQ(::symlink("DtLgTavlo.txt", dir.file("link.png").c_str()), 0);
  AppendToFile(dir.file("old.csv"), "old");
  const QString abs = QString::fromStdString(dir.file("DtLgTavlo.txt"));
  const struct {
    QStringList args;
    const char* says;
  } cases[] = {
      {{"--csv", "DtLgTavlo.txt", "DtLgTavlo.txt"}, "DtLgTavlo.txt is the data log itself"},
      {{"--csv", "DtLgTavlo.txt"}, "DtLgTavlo.txt is the data log itself"},
      {{"--csv", "link.csv"}, "link.csv is the data log itself"},
      {{"--png", "link.png"}, "link.png is the data log itself"},
      {{"--csv", abs, "./DtLgTavlo.txt"}, "is the data log itself"},
      {{"--csv", "./DtLgTavlo.txt", abs}, "is the data log itself"},
      {{"--csv", "a.png", "--png", "a.png"}, "a.png and a.png name one file"},
      {{"--csv", "./b.png", "--png", QString::fromStdString(dir.file("b.png"))}, "name one file"},
  };
  for (const auto& c : cases) {
    const Ran r = RunHistory(c.args, dir.path());
    const std::string what = c.args.join(' ').toStdString();
    EXPECT_EQ(r.code, 2) << what;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
    EXPECT_EQ(ReadFileBytes(dir.file("DtLgTavlo.txt")), log) << what;
    EXPECT_EQ(ReadFileBytes(dir.file("old.csv")), "old") << what;
    for (const char* name : {"a.png", "b.png"})
      EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.file(name)))) << what;
  }
  EXPECT_TRUE(QFileInfo(QString::fromStdString(dir.file("link.csv"))).isSymLink());
}

// A write that fails part way leaves the old file as it was and nothing
// beside it; the reason is one line.
TEST(HistoryCommandLine, AFailedExportLeavesTheOldFileAndSaysWhy) {
  TempDir dir;
  Lines records = DefaultHeaderInFile();
  for (int i = 0; i < 400; ++i) records.push_back(BuildRecordLine(TDateTime(QDate(2026, 12, 14), QTime(13, 0)).addSecs(18 * i), 1, std::to_string(i), 3 * i));
  AppendToFile(dir.file("DtLgTavlo.txt"), CrLf(records));
  AppendToFile(dir.file("out.csv"), "old csv");
  AppendToFile(dir.file("out.png"), "old png");
  ASSERT_EQ(::symlink("/dev/full", dir.file("full.png").c_str()), 0);
  const struct {
    QStringList args;
    QString limits;
    const char* says;
  } cases[] = {
      // ulimit -f counts blocks of 512 bytes: the CSV and the PNG need more.
      {{"--csv", "out.csv"}, "ulimit -f 8", "cannot write out.csv: File too large"},
      {{"--png", "out.png"}, "ulimit -f 8", "cannot write out.png: File too large"},
      {{"--csv", "/dev/full"}, "", "cannot write /dev/full: No space left on device"},
      // A device is written directly; the PNG is made in memory, so libpng
      // adds no line of its own.
      {{"--png", "full.png"}, "", "cannot write full.png: No space left on device"},
  };
  for (const auto& c : cases) {
    const Ran r = RunHistory(c.args, dir.path(), c.limits);
    const std::string what = c.args.join(' ').toStdString();
    EXPECT_EQ(r.code, 1) << what << ": " << r.err;
    EXPECT_EQ(r.err.rfind(std::string("tavlo-history: ") + c.says, 0), 0u) << what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
  }
  EXPECT_EQ(ReadFileBytes(dir.file("out.csv")), "old csv");
  EXPECT_EQ(ReadFileBytes(dir.file("out.png")), "old png");
  EXPECT_EQ(QDir(QString::fromStdString(dir.path())).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 4);
  // Without the limit the same exports replace the files whole.
  for (const char* out : {"out.csv", "out.png"}) {
    const Ran r = RunHistory({QString("--") + (std::string(out).back() == 'v' ? "csv" : "png"), out}, dir.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(ReadFileBytes(dir.file("out.csv")).rfind("time,channel,datum,value,unit,cycle,run,seconds,name,device\r\n", 0), 0u);
  EXPECT_FALSE(QImage(QString::fromStdString(dir.file("out.png"))).isNull());
  EXPECT_EQ(QDir(QString::fromStdString(dir.path())).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 4);
}

// After an export, one line says what could not be read; --strict makes
// that a failure.
TEST(HistoryCommandLine, SaysWhatItSkippedAndStrictFails) {
  TempDir dir;
  AppendToFile(dir.file("DtLgTavlo.txt"),
               CrLf({"26c14n05,1,-2215,   42", "#~ noise ~#", "26c14n05,1,-2214,   45", "", "\x01\xFF"}) +
                   "26c14n06,1,-2213,   48");
  AppendToFile(dir.file("random.txt"), std::string("\x89PNG\r\n\x1A\n\0\0\x7F", 11));
  AppendToFile(dir.file("good.txt"), CrLf({"26c14n05,1,-2215,   42"}));
  const struct {
    QStringList args;
    int code;
    const char* says;  // nullptr: nothing
    int rows;
  } cases[] = {
      {{"--csv", "out.csv"}, 0, "tavlo-history: read 3 records; skipped 3 lines (first at line 2: #~ noise ~#)\n", 3},
      {{"--csv", "out.csv", "--strict"}, 1, "tavlo-history: read 3 records; skipped 3 lines", 3},
      {{"--csv", "out.csv", "random.txt"}, 0,
       "tavlo-history: read 0 records; skipped 3 lines (first at line 1: \\x89PNG); no record found\n", 0},
      {{"--csv", "out.csv", "good.txt", "--strict"}, 0, nullptr, 1},
  };
  for (const auto& c : cases) {
    const Ran r = RunHistory(c.args, dir.path());
    const std::string what = c.args.join(' ').toStdString();
    EXPECT_EQ(r.code, c.code) << what << ": " << r.err;
    if (c.says) EXPECT_EQ(r.err.rfind(c.says, 0), 0u) << what << ": " << r.err;
    else EXPECT_EQ(r.err, "") << what;
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
    const std::string csv = ReadFileBytes(dir.file("out.csv"));
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), c.rows + 1) << what;
  }
}

// Dates from 1970 to 9999, in the arguments and in the log.
TEST(HistoryCommandLine, DatesUpTo9999) {
  TempDir dir;
  AppendToFile(dir.file("DtLgTavlo.txt"), CrLf({"26c14n05,1,    1,    0", "4100101a00,1,    2,    0", "7999c31x59,1,    3,    0"}));
  const struct {
    QStringList range;
    const char* datums;
  } cases[] = {
      {{"--to", "9999-12-31"}, "1,2"},
      {{"--from", "6100-01-01"}, "2,3"},
      {{"--from", "2026-06-01", "--to", "9999-12-31"}, "1,2"},
      {{"--from", "9999-12-31T23:59"}, "3"},
      {{"--from", "1970-01-01", "--to", "2027-01-01"}, "1"},
  };
  for (const auto& c : cases) {
    const Ran r = RunHistory(QStringList{"--csv", "out.csv"} + c.range, dir.path());
    const std::string what = c.range.join(' ').toStdString();
    EXPECT_EQ(r.code, 0) << what << ": " << r.err;
    std::string datums;
    const std::string csv = ReadFileBytes(dir.file("out.csv"));
    for (size_t at = csv.find("\r\n"); at + 2 < csv.size(); at = csv.find("\r\n", at + 2)) {
      const size_t c1 = csv.find(',', at), c2 = csv.find(',', c1 + 1), c3 = csv.find(',', c2 + 1);
      datums += (datums.empty() ? "" : ",") + csv.substr(c2 + 1, c3 - c2 - 1);
    }
    EXPECT_EQ(datums, c.datums) << what;
  }
  const Ran r = RunHistory({"--png", "far.png", "--from", "9999-12-31", "--to", "9999-12-31T23:59"}, dir.path());
  EXPECT_EQ(r.code, 0) << r.err;
}

// Memory follows the records found: a file far larger than what the process
// may map is read through when it holds no records, and running out while
// reading records is one line and exit 1, never an abort.
TEST(HistoryCommandLine, BoundedMemory) {
  TempDir dir;
  // A sparse file of 1.5 GB of zero bytes: one line, far too long.
  {
    const int fd = ::open(dir.file("zeros.txt").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(1536) << 20), 0);
    ::close(fd);
  }
  Ran r = RunHistory({"--csv", "out.csv", "zeros.txt"}, dir.path(), "ulimit -v 1000000");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.rfind("tavlo-history: read 0 records; skipped 1 line (first at line 1: \\x00", 0), 0u) << r.err;
  // 3.6 million records, 90 MB, in a process that may map too little for them.
  std::string year;
  {
    std::string hour;
    for (int m = 0; m < 60; ++m)
      for (int k = 0; k < 10; ++k)
        hour += BuildRecordLine(TDateTime(QDate(2026, 12, 14), QTime(13, m)), 1, "-2215", m * 10 + k) + "\r\n";
    for (int i = 0; i < 6000; ++i) year += hour;
  }
  AppendToFile(dir.file("big.txt"), year);
  year.clear();
  year.shrink_to_fit();
  r = RunHistory({"--csv", "out.csv", "big.txt"}, dir.path(), "ulimit -v 180000");
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("out of memory"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}
