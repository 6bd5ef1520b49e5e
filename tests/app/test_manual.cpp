// The manual page and --help describe the same program.
#include <gtest/gtest.h>

#include "app/CommandLine.h"
#include "platform/FileSystem.h"
#include "support/ManPage.h"

TEST(Manual, PageAndHelpNameTheSameOptionsAndThePageRendersCleanly) {
  const std::string path = TAVLO_SOURCE_DIR "/dist/man/tavlo.1";
  const std::string page = tavlo::ReadFileBytes(path);
  const auto help = tavlo::test::HelpOptions(tavlo::Usage());
  EXPECT_GE(help.size(), 8u);
  EXPECT_EQ(tavlo::test::ManPageOptions(page), help);
  EXPECT_EQ(tavlo::test::ManWarnings(path), "");
}
