// tavlo-history's manual page and --help describe the same program, and the
// program says what it is and when its output went nowhere.
#include <gtest/gtest.h>

#include <QProcess>

#include "history/HistoryCommand.h"
#include "platform/FileSystem.h"
#include "support/ManPage.h"

// Compares the options parsed from the man page source with those in the usage text linked into
// the test, then runs the built executable to check its exit code and output.
TEST(HistoryManual, PageAndHelpNameTheSameOptionsAndThePageRendersCleanly) {
  const std::string path = TAVLO_SOURCE_DIR "/dist/man/tavlo-history.1";
  const std::string page = tavlo::ReadFileBytes(path);
  const auto help = tavlo::test::HelpOptions(tavlo::HistoryUsage());
  // Without this floor, two empty lists would compare equal and pass.
  EXPECT_GE(help.size(), 9u);
  EXPECT_EQ(tavlo::test::ManPageOptions(page), help);
  EXPECT_EQ(tavlo::test::ManWarnings(path), "");
}

TEST(HistoryManual, VersionAndHelpGoToStdoutAndAFailedWriteIsNoSuccess) {
  struct TCase {
    const char* arg;
    const char* starts;
  };
  // The newline in the first row rejects a version with extra text after it.
  for (const TCase& c : {TCase{"--version", "tavlo-history " TAVLO_VERSION "\n"}, TCase{"--help", "Usage: tavlo-history"}}) {
    SCOPED_TRACE(c.arg);
    QProcess p;
    p.start(TAVLO_HISTORY_EXE_PATH, {c.arg});
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(p.readAllStandardOutput().toStdString().rfind(c.starts, 0), 0u);

    QProcess full;
    // Writes to /dev/full fail with ENOSPC, for buffered output perhaps only at the final flush.
    full.setStandardOutputFile("/dev/full");
    full.start(TAVLO_HISTORY_EXE_PATH, {c.arg});
    ASSERT_TRUE(full.waitForFinished(30000));
    EXPECT_NE(full.exitCode(), 0) << "output that went nowhere";
  }
}
