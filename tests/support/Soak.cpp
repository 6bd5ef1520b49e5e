/*
 * Starts the demo device as a child process, points the program at it and runs the windows in a
 * real event loop until enough cycles have passed, then reads the data log back. The clock is
 * computed from the form's cycle counter, so time moves with the cycles and not with the wall
 * clock. A wrapper around the harvest pane's handler counts record lines as they arrive, and the
 * log is checked against that count.
 */
#include "platform/TestSeams.h"
#include "support/Soak.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <fstream>
#include <regex>
#include <sstream>

#include "app/tavlo_graph_u1.h"
#include "app/tavlo_readings_u1.h"
#include "app/tavlou1.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "support/Activate.h"
#include "support/AppFixture.h"
#include "support/TempDir.h"

namespace tavlo::test {

long ResidentKb() {
  std::ifstream status("/proc/self/status");
  // stol skips the blanks after "VmRSS:" and stops at the unit. Without such a line the result is
  // 0.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TSoakResult RunSoak(int cycles, int mark, const std::function<void(int, long)>& progress, int every) {
  TSoakResult result;
  TempDir exeDir, workDir;
  const std::string oldWorkDir = WorkDir();

  QProcess device;
  device.start(TAVLO_DEMO_DEVICE_PATH, {"--port", "0"});
  int port = 0;
  if (device.waitForStarted(10000)) {
    // Output may arrive in pieces, so this waits for a whole line and gives up after 10 s without
    // news.
    while (!device.canReadLine() && device.waitForReadyRead(10000)) {
    }
    std::smatch m;
    const std::string banner = device.readLine().toStdString();
    if (std::regex_search(banner, m, std::regex(R"(127\.0\.0\.1:(\d+)/)"))) port = std::stoi(m[1]);
  }
  if (port == 0) {
    result.problem = "the demo device did not start";
    return result;
  }
  // The seams are set only once there is a run to end, which puts them back.
  SetExeDirForTests(exeDir.path());
  SetWorkDir(workDir.path());
  std::string boxes;
  SetMessageBoxHookForTests([&](const std::string& text) { boxes += text + "\n"; });
  WriteFileAtomically(exeDir.file(KIniFileName), "[MainElements]\r\nIPAddr=127.0.0.1:" + std::to_string(port) + "\r\n");

  // Two weeks of cycles pass in minutes: each cycle is 6 s after the last.
  const TDateTime start(QDate(2026, 12, 14), QTime(13, 5));
  // Tavlof1 is looked up at each call, so the clock also works before the form exists. Cycle 100
  // reads 600 s after the start, 13:15.
  SetClockForTests([start] { return start.addSecs(6LL * (Tavlof1 ? Tavlof1->liCycles : 0)); });

  CreateTavloForms();
  TTavloF1& f = *Tavlof1;
  Tavlo_readings_f1->show();
  Tavlo_graph_f1->show();
  f.show();
  Activate(&f);
  const std::regex record(R"(\d\d[1-9a-c]\d\d[a-x]\d\d,1,.{5,},\s*\d+)");
  // The earlier handler is kept and called first, so counting takes nothing away from the pane.
  const auto journal = f.meDataHarvest->OnAdding;
  f.meDataHarvest->OnAdding = [&, journal](const std::string& line) {
    if (journal) journal(line);
    if (std::regex_match(line, record)) ++result.collected;
  };
  f.cbOperationSpeed->setChecked(true);
  f.Timer1->SetInterval(1);

  QEventLoop loop;
  QTimer watch;
  int reported = 0;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    // Several cycles may pass between two ticks, so this catches up on each multiple. `every` must
    // be positive or the loop would not end.
    while (reported + every <= f.liCycles) {
      reported += every;
      if (progress) progress(reported, ResidentKb());
    }
    // Zero means not yet taken, which keeps the first reading at or after the mark.
    if (result.rssAtMarkKb == 0 && f.liCycles >= mark) result.rssAtMarkKb = ResidentKb();
    if (f.liCycles >= cycles) {
      f.Timer1->SetEnabled(false);
      loop.quit();
    }
  });
  watch.start(5);
  loop.exec();
  result.cycles = f.liCycles;
  result.rssEndKb = ResidentKb();
  f.close();

  // One record per collected cycle: as many as the pane was given, each
  // cycle once, in order.
  std::istringstream log(ReadFileBytes(workDir.file("DtLgTavlo.txt")));
  // Starting at -1 lets cycle 0 come first.
  long last = -1;
  for (std::string line; std::getline(log, line);) {
    // getline leaves the CR, and the pattern must match the whole line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!std::regex_match(line, record)) continue;
    ++result.records;
    const long cycle = std::stol(line.substr(line.rfind(',') + 1));
    // Equal counts are caught too, so a duplicate is a problem. Gaps are not, and the first
    // problem found is kept.
    if (cycle <= last && result.problem.empty())
      result.problem = "cycle " + std::to_string(cycle) + " follows cycle " + std::to_string(last);
    last = cycle;
  }
  if (result.problem.empty() && result.records != result.collected)
    result.problem = std::to_string(result.collected) + " readings collected, " + std::to_string(result.records) +
                     " records in the data log";
  if (result.problem.empty() && !boxes.empty()) result.problem = "message boxes: " + boxes;

  EndWindowsRun(oldWorkDir);
  device.terminate();
  device.waitForFinished(5000);
  return result;
}

}  // namespace tavlo::test
