#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"

using namespace tavlo;

TEST(FileSystem, AtomicWriteReplacesBytesExactlyAndLeavesNoTemporary) {
  test::TempDir dir;
  const std::string path = dir.file("f.txt");
  std::string bytes("a\r\nb\0c\xff\xe9\n", 9);
  WriteFileAtomically(path, "old content that is longer");
  WriteFileAtomically(path, bytes);
  EXPECT_EQ(ReadFileBytes(path), bytes);
  EXPECT_FALSE(FileExists(path + ".new"));
}

TEST(FileSystem, FailuresNameTheFileAndReason) {
  test::TempDir dir;
  const std::string missing = dir.file("absent.txt");
  EXPECT_FALSE(FileExists(missing));
  try {
    ReadFileBytes(missing);
    FAIL() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos);
  }
  EXPECT_THROW(WriteFileAtomically(dir.file("no/such/dir/x.txt"), "x"), EInOutError);
}
