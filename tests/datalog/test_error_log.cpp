// The error log on its own, without a window: repeats are collapsed, the
// file stays within two files of a megabyte, and a file that cannot be
// written keeps its lines waiting, bounded, without raising.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "datalog/ErrorLog.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

TDateTime At(int second) { return TDateTime(QDate(2026, 12, 16), QTime(6, 0).addSecs(second)); }

struct ErrorLog : ::testing::Test {
  TempDir dir;
  TErrorLog log{dir.file("ErrLgTavlo.txt"), dir.file("ErrLgTavlo.1.txt")};
  std::vector<std::string> shown;
  void SetUp() override {
    log.OnLine = [this](const std::string& line) { shown.push_back(line); };
  }
};

}  // namespace

TEST_F(ErrorLog, RepeatsAreCountedAndSaidWhenSomethingElseHappens) {
  log.Note("Could not fetch x: connection refused", At(0), true);
  for (int s = 6; s <= 24; s += 6) log.Note("Could not fetch x: connection refused", At(s), true);
  log.EndFetchFailure(At(30));  // the device answered
  log.Note("Error: bad field", At(36));
  log.Note("Error: bad field", At(42));
  log.EndFetchFailure(At(48));  // not a fetch failure: the repeat goes on
  log.EndRepeat(At(54));
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "2026-12-16 06:00:00 Could not fetch x: connection refused",
                       "2026-12-16 06:00:30 same again 4 times until 2026-12-16 06:00:24",
                       "2026-12-16 06:00:36 Error: bad field",
                       "2026-12-16 06:00:54 same again 1 time until 2026-12-16 06:00:42",
                   }));
  EXPECT_EQ(log.WriteToFile(), "");
  EXPECT_EQ(ReadFileBytes(dir.file("ErrLgTavlo.txt")),
            shown[0] + "\r\n" + shown[1] + "\r\n" + shown[2] + "\r\n" + shown[3] + "\r\n");
  EXPECT_EQ(log.Waiting(), 0u);
}

// At a megabyte the file becomes ErrLgTavlo.1.txt, replacing the older one,
// and a new file begins; no line is lost or written twice across the turn.
TEST_F(ErrorLog, FileTurnsOverAtAMegabyte) {
  WriteFileAtomically(dir.file("ErrLgTavlo.1.txt"), "the oldest\r\n");
  const std::string filler(200, 'x');
  int written = 0;
  while (!std::filesystem::exists(dir.file("ErrLgTavlo.1.txt")) ||
         ReadFileBytes(dir.file("ErrLgTavlo.1.txt")) == "the oldest\r\n") {
    log.Note(std::to_string(written++) + " " + filler, At(0));
    ASSERT_EQ(log.WriteToFile(), "");
    ASSERT_LT(written, 100000);
  }
  const std::string old = ReadFileBytes(dir.file("ErrLgTavlo.1.txt"));
  const std::string now = ReadFileBytes(dir.file("ErrLgTavlo.txt"));
  EXPECT_GE(old.size(), KErrLogMaxBytes);
  EXPECT_LT(old.size(), KErrLogMaxBytes + 300);
  EXPECT_EQ(old.find("the oldest"), std::string::npos);
  EXPECT_EQ(old.substr(0, 22), "2026-12-16 06:00:00 0 ");
  EXPECT_EQ(now, "2026-12-16 06:00:00 " + std::to_string(written - 1) + " " + filler + "\r\n");
  // Later lines go on into the new file.
  log.Note("next", At(1));
  EXPECT_EQ(log.WriteToFile(), "");
  EXPECT_EQ(ReadFileBytes(dir.file("ErrLgTavlo.txt")), now + "2026-12-16 06:00:01 next\r\n");
}

TEST_F(ErrorLog, UnwritableFileKeepsItsNewestLinesWaitingAndSaysWhy) {
  std::filesystem::create_directory(dir.file("ErrLgTavlo.txt"));
  for (int i = 0; i < KErrLogLinesKept + 10; ++i) log.Note("note " + std::to_string(i), At(0));
  const std::string why = log.WriteToFile();
  EXPECT_NE(why.find("Is a directory"), std::string::npos) << why;
  EXPECT_EQ(log.Waiting(), static_cast<size_t>(KErrLogLinesKept));
  EXPECT_EQ(log.Lines().size(), static_cast<size_t>(KErrLogLinesKept));

  std::filesystem::remove(dir.file("ErrLgTavlo.txt"));
  EXPECT_EQ(log.WriteToFile(), "");
  const std::string file = ReadFileBytes(dir.file("ErrLgTavlo.txt"));
  EXPECT_EQ(file.substr(0, 27), "2026-12-16 06:00:00 note 10");
  EXPECT_EQ(file.substr(file.size() - 11), "note 1009\r\n");
  EXPECT_EQ(log.Waiting(), 0u);
}
