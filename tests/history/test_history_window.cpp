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
#include <fstream>

#include "history/HistoryWindow.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"
#include "support/LogTexts.h"
#include "support/TempDir.h"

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
  EXPECT_EQ(w.Plot()->graph(0)->data()->size(), 3);  // two readings and the break between the runs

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
  EXPECT_EQ(w.Plot()->graph(0)->data()->size(), 5);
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
            "time,channel,datum,value,unit,cycle,run,seconds\r\n"
            "2026-12-14T12:00:29,1,2,,,3,0,derived\r\n"
            "2026-12-16T12:00:29,1,3,,,6,0,derived\r\n");
  ASSERT_TRUE(w.ExportPng(dir.file("view.png")));
  EXPECT_EQ(QImage(QString::fromStdString(dir.file("view.png"))).size(), w.Plot()->size());
}

TEST_F(HistoryWindowTest, SaysInABoxWhenTheLogCannotBeRead) {
  THistoryWindow w;
  EXPECT_FALSE(w.OpenLog(dir.path()));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Cannot read " + dir.path() + ": Is a directory");
  EXPECT_EQ(w.StatusText(), "0 records, 0 runs, 0 lines skipped");
  EXPECT_FALSE(w.ExportCsv(dir.file("none/x.csv"), false));
  EXPECT_EQ(boxes.size(), 2u);
}

namespace {

struct Ran {
  int code;
  std::string out, err;
};

// The program as a script runs it: no display, no platform chosen.
Ran RunHistory(const QStringList& args, const std::string& cwd) {
  QProcess p;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(v);
  p.setProcessEnvironment(env);
  p.setWorkingDirectory(QString::fromStdString(cwd));
  p.start(TAVLO_HISTORY_EXE_PATH, args);
  p.waitForFinished(60000);
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
          p.readAllStandardError().toStdString()};
}

}  // namespace

TEST(HistoryCommandLine, ExportsWithoutADisplay) {
  TempDir dir;
  AppendToFile(dir.file("DtLgTavlo.txt"), CrLf(DefaultHeaderInFile() + Lines{"26c14n05,1,-2215,   42", "26c15n05,1,-2214,   45"}));
  Ran r = RunHistory({"--csv", "out.csv", "--from", "2026-12-15"}, dir.path());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFileBytes(dir.file("out.csv")),
            "time,channel,datum,value,unit,cycle,run,seconds\r\n2026-12-15T13:05:29,1,-2214,-22.14,C,45,1,derived\r\n");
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
      {{"--csv", "x.csv", "a.txt", "b.txt"}, 2, "one data log only"},
      {{"--csv", "x.csv", "absent.txt"}, 1, "cannot read absent.txt: No such file or directory"},
      {{"--csv", "x.csv", "."}, 1, "cannot read .: Is a directory"},
      {{"--csv", "no/such/x.csv"}, 1, "cannot write no/such/x.csv"},
      {{}, 1, "no display"},
  };
  for (const auto& c : cases) {
    const Ran r = RunHistory(c.args, dir.path());
    const std::string what = c.args.join(' ').toStdString();
    EXPECT_EQ(r.code, c.code) << what;
    EXPECT_EQ(r.err.rfind("tavlo-history: ", 0), 0u) << what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
  }
}
