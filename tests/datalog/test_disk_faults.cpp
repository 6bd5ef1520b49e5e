// A disk that fails the program while it runs: a data log that cannot be
// written for longer than the harvest pane holds, a data log removed under a
// running program, and a stop signal while the close cannot write. No
// reading is lost and none is written twice.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>

#include "JournalText.h"
#include "platform/TestSeams.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "platform/Signals.h"
#include "poll/FetchOutcome.h"
#include "poll/PollFixture.h"
#include "support/EventWait.h"
#include "support/LogTexts.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

class DiskFaults : public PollFixture {
protected:
  std::string DataLog() const { return Read(WorkFile(KDataLogFileName)); }
  // The record lines of the data log, in file order.
  Lines Records() const {
    Lines out;
    for (const std::string& l : LinesOf(DataLog()))
      if (l.starts_with("26c14n05,1,")) out.push_back(l);
    return out;
  }
  // A page whose channel-1 datum is its number.
  static std::string CountedPage(int n) {
    char data[64];
    std::snprintf(data, sizeof data, "ABCD0123%05d0,021.47,065.20", n % 100000);
    return PageWith(KFmtLine, data);
  }
  // The page number a record came from.
  static int Page(const std::string& record) { return std::stoi(record.substr(11, 5)); }
  static std::string Record(int cycle) {
    std::string count = std::to_string(cycle);
    return "26c14n05,1,-2215," + std::string(count.size() < 5 ? 5 - count.size() : 0, ' ') + count;
  }
};


}  // namespace

// While the data log cannot be written the pane keeps its newest lines only;
// the rest wait in the journal. Once the log can be written again every
// record goes there, in order, none twice. The device's reading is the
// number of the page, so each record traces to one page.
TEST_F(DiskFaults, UnwritableDataLogKeepsThePaneBoundedAndLosesNoRecord) {
  std::atomic<int> served{0};
  TLoopbackServer server([&](const std::string&) { return Ok(CountedPage(++served)); });
  StartAt(server, "1");
  // Anything in the log's place stops every write to it, root's too.
  std::filesystem::create_directory(WorkFile(KDataLogFileName));
  size_t mostLines = 0;
  while (served < KHarvestPaneLinesMax + 100) {
    Tick();
    mostLines = std::max(mostLines, Harvest().size());
  }
  EXPECT_LE(mostLines, static_cast<size_t>(KHarvestPaneLinesMax));
  EXPECT_GT(F().harvest.Dropped(), 0);

  std::filesystem::remove(WorkFile(KDataLogFileName));
  Tick();
  const Lines records = Records();
  ASSERT_EQ(records.size(), static_cast<size_t>(served.load()));
  for (int i = 0; i < served; ++i) ASSERT_EQ(Page(records[i]), i + 1) << records[i];
  EXPECT_EQ(DataLog().substr(0, CrLf(KPreamble + DefaultHeaderInFile()).size()),
            CrLf(KPreamble + DefaultHeaderInFile()));
  EXPECT_EQ(Harvest().size(), 0u);
  EXPECT_EQ(JournalText(Read(WorkFile(std::string(KDataLogFileName) + KJournalSuffix))), "");
}

// A data log that cannot be written is trouble of the disk, not of the
// cycle: every cycle runs to its end and is counted, fetches keep their pace,
// each record carries its own cycle, and nothing is put down to the page or
// the device. Said once, in a box and a line; what waited reaches the log.
TEST_F(DiskFaults, AFailingFlushKeepsTheCountAndThePaceAndBlamesNoPage) {
  std::atomic<int> served{0};
  TLoopbackServer server([&](const std::string&) { return Ok(CountedPage(++served)); });
  StartAt(server, "3");
  std::filesystem::create_directory(WorkFile(KDataLogFileName));
  for (int i = 0; i < 300; ++i) Tick();
  EXPECT_EQ(F().liCycles, 300);
  EXPECT_EQ(served.load(), 100);
  EXPECT_EQ(F().stats.failuresByReason[static_cast<size_t>(TFetchFailure::Decode)], 0);
  EXPECT_EQ(F().stats.fetchFailures, 0);
  EXPECT_EQ(boxes.size(), 1u);
  size_t said = 0;
  for (const std::string& l : LogPane()) {
    EXPECT_EQ(l.find("the page from"), std::string::npos) << l;
    said += l.find("\"DtLgTavlo.txt\"") != std::string::npos;
  }
  EXPECT_EQ(said, 1u) << ::testing::PrintToString(LogPane());

  std::filesystem::remove(WorkFile(KDataLogFileName));
  Tick();
  const Lines records = Records();
  ASSERT_EQ(records.size(), 101u);
  for (int i = 0; i < 101; ++i) {
    EXPECT_EQ(Page(records[i]), i + 1) << records[i];
    EXPECT_EQ(std::stoi(records[i].substr(records[i].rfind(',') + 1)), 3 * i) << records[i];
  }
}

// A data log removed while the run goes on is begun again as a run begins
// it, so its records are not left under no run's header.
TEST_F(DiskFaults, DataLogRemovedWhileRunningIsBegunAgainWithTheRunsHeader) {
  TLoopbackServer server(Ok(ValidPage()));
  StartAt(server, "1");
  while (!FileExists(WorkFile(KDataLogFileName))) Tick();
  const int logged = F().liCycles;
  std::filesystem::remove(WorkFile(KDataLogFileName));
  while (!FileExists(WorkFile(KDataLogFileName))) Tick();
  Lines want = KPreamble + DefaultHeaderInFile();
  for (int i = logged; i < F().liCycles; ++i) want.push_back(Record(i));
  EXPECT_EQ(DataLog(), CrLf(want));
}

// A stop signal ends the program within a second whatever the close meets;
// what could not be written waits in the journal for the next start.
TEST_F(DiskFaults, StopSignalEndsTheProgramWhenTheCloseCannotWrite) {
  TSavedSignals saved;
  struct TCase {
    const char* name;
    std::function<void()> fault;
    std::function<void()> mend;
    bool recoverable;
  } cases[] = {
      {"data log is a folder", [&] { std::filesystem::create_directory(WorkFile(KDataLogFileName)); },
       [&] { std::filesystem::remove(WorkFile(KDataLogFileName)); }, true},
      {"settings file is a folder", [&] { std::filesystem::create_directory(ExeFile(KIniFileName)); },
       [&] { std::filesystem::remove(ExeFile(KIniFileName)); }, true},
      {"working folder removed", [&] { std::filesystem::remove_all(workDir.path()); },
       [&] { std::filesystem::create_directory(workDir.path()); }, false},
  };
  TLoopbackServer server(Ok(ValidPage()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartAt(server, "1");
    F().show();
    CloseOnTerminationSignals(&F());
    Tick();
    Tick();
    std::filesystem::remove(ExeFile(KIniFileName));
    c.fault();

    QElapsedTimer took;
    took.start();
    ::raise(SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return !F().isVisible(); }, 5000));
    EXPECT_LT(took.elapsed(), 1000);
    EXPECT_FALSE(ModalBoxOpen());
    DestroyTavloForms();
    // The close ended the run with exit(); later event loops need a fresh one.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    SetStopSignalledForTests(false);
    c.mend();
    SetWorkDir(workDir.path());

    if (c.recoverable) {
      // The next start writes what waited, once.
      StartAt(server, "1");
      const Lines records = Records();
      EXPECT_EQ(records, (Lines{Record(0), Record(1)}));
      DestroyTavloForms();
    }
    std::filesystem::remove_all(workDir.path());
    std::filesystem::create_directory(workDir.path());
    SetWorkDir(workDir.path());
    std::filesystem::remove(ExeFile(KIniFileName));
    boxes.clear();
  }
}
