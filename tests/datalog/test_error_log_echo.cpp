// Headless, a message goes to stderr, which a service's journal keeps as
// UTF-8: a line whose 8-bit text is Latin-1 reaches it as the same
// characters in UTF-8, and so does the file, text for people like the rest.
#include <gtest/gtest.h>

#include <cstdio>

#include "datalog/ErrorLog.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"

using namespace tavlo;
using tavlo::test::TempDir;

TEST(ErrorLogEcho, StderrAndTheFileGetUtfEightWhateverTheBytes) {
  TempDir dir;
  TErrorLog log(dir.file("ErrLgTavlo.txt"), dir.file("ErrLgTavlo.1.txt"));
  std::FILE* echo = std::fopen(dir.file("stderr.txt").c_str(), "w+");
  ASSERT_NE(echo, nullptr);
  log.EchoTo(echo);
  log.Note("Alert: Temperature 21.5 \xB0" "C above 21.0", Now());
  log.Note("Humidity 65 % in \xC2\xB0" "C units", Now());
  std::fclose(echo);
  EXPECT_EQ(ReadFileBytes(dir.file("stderr.txt")),
            "tavlo: error: Alert: Temperature 21.5 \xC2\xB0" "C above 21.0\n"
            "tavlo: error: Humidity 65 % in \xC2\xB0" "C units\n");
  ASSERT_EQ(log.WriteToFile(), "");
  const std::string file = ReadFileBytes(dir.file("ErrLgTavlo.txt"));
  EXPECT_NE(file.find("Alert: Temperature 21.5 \xC2\xB0" "C above 21.0\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("Humidity 65 % in \xC2\xB0" "C units\r\n"), std::string::npos) << file;
  // The pane keeps the program's own 8-bit text.
  EXPECT_NE(log.Lines().front().find("21.5 \xB0" "C"), std::string::npos);
}
