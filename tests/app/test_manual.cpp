// The manual page and --help describe the same program.
#include <gtest/gtest.h>

#include <QProcess>

#include "app/CommandLine.h"
#include "platform/FileSystem.h"
#include "support/ManPage.h"

TEST(Manual, PageAndHelpNameTheSameOptionsAndThePageRendersCleanly) {
  const std::string path = TAVLO_SOURCE_DIR "/dist/man/tavlo.1";
  const std::string page = tavlo::ReadFileBytes(path);
  const auto help = tavlo::test::HelpOptions(tavlo::Usage());
  // A floor on the count, so that two empty option lists cannot pass as equal.
  EXPECT_GE(help.size(), 8u);
  EXPECT_EQ(tavlo::test::ManPageOptions(page), help);
  EXPECT_EQ(tavlo::test::ManWarnings(path), "");
}

TEST(Manual, HelpAndVersionThatCannotBeWrittenAreNoSuccess) {
  for (const char* arg : {"--help", "--version"}) {
    SCOPED_TRACE(arg);
    QProcess full;
    // /dev/full opens normally but fails every write for lack of space, so the program has to
    // notice the failed output itself and report it in its exit code.
    full.setStandardOutputFile("/dev/full");
    full.start(TAVLO_EXE_PATH, {arg});
    ASSERT_TRUE(full.waitForFinished(30000));
    EXPECT_EQ(full.exitCode(), 1);
  }
}
