// The chart with axes, units and times is one click away: the main window's
// history link starts tavlo-history on this run's data log, following it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTest>
#include <csignal>
#include <filesystem>

#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "support/AppFixture.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {
// The process whose command line is exactly these words, or 0.
pid_t ProcessWithCommandLine(const std::string& words) {
  // Processes are the entries of /proc with all-digit names; others, such as "self", are skipped.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read; an exception then skips that entry only,
    // and the scan goes on.
    try {
      if (ReadFileBytes(e.path().string() + "/cmdline") == words) return static_cast<pid_t>(std::stol(name));
    } catch (const std::exception&) {
    }
  }
  return 0;
}
}  // namespace

class HistoryLink : public AppFixture {};

TEST_F(HistoryLink, AClickOpensTheViewerOnThisRunsLog) {
  Start();
  const QString viewer = QString::fromStdString(ExeFile("tavlo-history"));
  // Puts a link to the built viewer where ExeFile() points, under the name the expected command
  // line starts with.
  ASSERT_TRUE(QFile::link(TAVLO_BUILD_DIR "/tavlo-history", viewer));
  EXPECT_NE(F().laHistory->text().indexOf("History: open the chart of this log"), -1);
  emit F().laHistory->linkActivated("history");
  // /proc ends every argument with a NUL, the last one too. The NULs are added as single
  // characters because one inside a string literal would cut the text short. With a work folder
  // "/w/" the last word is "/w/DtLgTavlo.txt".
  const std::string words = viewer.toStdString() + '\0' + "--follow" + '\0' + tavlo::WorkDir() +
                            (tavlo::WorkDir().ends_with('/') ? "" : "/") + "DtLgTavlo.txt" + '\0';
  pid_t pid = 0;
  for (int i = 0; i < 250 && (pid = ProcessWithCommandLine(words)) == 0; ++i) QTest::qWait(20);
  // Also keeps 0 away from kill(), which would take it as the test's own process group.
  ASSERT_NE(pid, 0) << "no tavlo-history --follow on this run's log";
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(F().errLog.Lines().empty() || F().errLog.Lines().back().find("history viewer") == std::string::npos);
}

TEST_F(HistoryLink, AViewerThatCannotBeFoundIsSaid) {
  Start();
  const QByteArray path = qgetenv("PATH");
  qputenv("PATH", QByteArray::fromStdString(workDir.path()));
  emit F().laHistory->linkActivated("history");
  // Restored before the checks, since a failing ASSERT returns at once and would leave later tests
  // with the narrowed PATH.
  qputenv("PATH", path);
  ASSERT_FALSE(F().errLog.Lines().empty());
  EXPECT_NE(F().errLog.Lines().back().find("The history viewer tavlo-history was not found"), std::string::npos)
      << F().errLog.Lines().back();
}
