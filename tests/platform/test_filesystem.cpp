#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Synced or not, the file is replaced whole: its new bytes, the old file's
// mode, no temporary left beside it, and a reader who had the old file open
// still reads the old bytes, never a mix.
TEST(FileSystem, AtomicWriteReplacesWholeInEveryStartingState) {
  struct TCase {
    const char* name;
    bool oldFile;      // a file is there already (mode 0600)
    bool leftover;     // a ".new" from a write that was cut short is there
  };
  const TCase cases[] = {
      {"no file yet", false, false},
      {"a file", true, false},
      {"a file and a leftover", true, true},
      {"only a leftover", false, true},
  };
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::string bytes("new\r\nbytes\0\xff", 12);
  for (const TFileSync sync : {TFileSync::Synced, TFileSync::Unsynced})
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sync == TFileSync::Synced ? ", synced" : ", unsynced"));
      test::TempDir dir;
      const std::string path = dir.file("page.txt");
      int reader = -1;
      if (c.oldFile) {
        WriteFileAtomically(path, "the old page, longer than the new one");
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        reader = ::open(path.c_str(), O_RDONLY);
        ASSERT_GE(reader, 0);
      }
      if (c.leftover) {
        test::AppendToFile(path + ".new", "half a page");
        ASSERT_EQ(::chmod((path + ".new").c_str(), 0666), 0);
      }
      WriteFileAtomically(path, bytes, sync);
      EXPECT_EQ(ReadFileBytes(path), bytes);
      EXPECT_FALSE(FileExists(path + ".new"));
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.oldFile ? 0600u : (0644u & ~mask));
      if (reader >= 0) {
        char buf[64] = {};
        const ssize_t n = ::pread(reader, buf, sizeof buf, 0);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "the old page, longer than the new one");
        ::close(reader);
      }
      // Written again over its own earlier copy.
      WriteFileAtomically(path, "again", sync);
      EXPECT_EQ(ReadFileBytes(path), "again");
      EXPECT_FALSE(FileExists(path + ".new"));
    }
}

// A folder where the file should be is not replaced, whichever way the write
// goes: it stays as it was, and nothing is left beside it.
TEST(FileSystem, AtomicWriteLeavesAFolderInItsPlace) {
  for (const TFileSync sync : {TFileSync::Synced, TFileSync::Unsynced}) {
    SCOPED_TRACE(sync == TFileSync::Synced ? "synced" : "unsynced");
    test::TempDir dir;
    const std::string path = dir.file("page.txt");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    test::AppendToFile(path + "/inside.txt", "kept");
    EXPECT_THROW(WriteFileAtomically(path, "x", sync), EInOutError);
    EXPECT_EQ(ReadFileBytes(path + "/inside.txt"), "kept");
    EXPECT_FALSE(FileExists(path + ".new"));
    struct stat st {};
    EXPECT_NE(::stat((path + ".new").c_str(), &st), 0);
  }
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
