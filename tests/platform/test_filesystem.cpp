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

// The page copy is written into the copy it replaced last time. Whatever
// stands at that name beforehand, the file ends up with exactly the new
// bytes and its own mode, a reader of the old file still reads it whole, the
// kept copy holds what was replaced, and nothing outside is written through.
TEST(FileSystem, RewriteKeepingOldReplacesWholeInEveryStartingState) {
  enum class TOld { None, ShorterFile, LongerFile, LinkOut, SecondName, Pipe };
  struct TCase {
    const char* name;
    bool file;  // the file is there already (mode 0600)
    TOld old;   // what stands at its ".old" name
  };
  const TCase cases[] = {
      {"no file yet", false, TOld::None},
      {"a file", true, TOld::None},
      {"a file and a shorter kept copy", true, TOld::ShorterFile},
      {"a file and a longer kept copy", true, TOld::LongerFile},
      {"only a kept copy", false, TOld::LongerFile},
      {"a kept copy that is a link to a file outside", true, TOld::LinkOut},
      {"a kept copy that is a second name of a file outside", true, TOld::SecondName},
      {"a pipe at the kept copy's name", true, TOld::Pipe},
  };
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::string bytes("new\r\nbytes\0\xff", 12);
  const std::string oldPage = "the old page, longer than the new one";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("page.txt");
    const std::string kept = path + KOldFileSuffix;
    const std::string outside = dir.file("outside.txt");
    test::AppendToFile(outside, "not to be written");
    int reader = -1;
    if (c.file) {
      test::AppendToFile(path, oldPage);
      ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
      reader = ::open(path.c_str(), O_RDONLY);
      ASSERT_GE(reader, 0);
    }
    switch (c.old) {
      case TOld::None: break;
      case TOld::ShorterFile: test::AppendToFile(kept, "short"); break;
      case TOld::LongerFile: test::AppendToFile(kept, std::string(300, 'k')); break;
      case TOld::LinkOut: ASSERT_EQ(::symlink(outside.c_str(), kept.c_str()), 0); break;
      case TOld::SecondName: ASSERT_EQ(::link(outside.c_str(), kept.c_str()), 0); break;
      case TOld::Pipe: ASSERT_EQ(::mkfifo(kept.c_str(), 0644), 0); break;
    }
    if (c.old != TOld::None && c.old != TOld::LinkOut) {
      ASSERT_EQ(::chmod(kept.c_str(), 0666), 0);
    }

    RewriteFileKeepingOld(path, bytes);
    EXPECT_EQ(ReadFileBytes(path), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.file ? 0600u : (0644u & ~mask));
    EXPECT_EQ(ReadFileBytes(outside), "not to be written");
    if (c.file) {
      EXPECT_EQ(ReadFileBytes(kept), oldPage);
    }
    if (reader >= 0) {
      char buf[64] = {};
      const ssize_t n = ::pread(reader, buf, sizeof buf, 0);
      EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), oldPage);
      ::close(reader);
    }

    // Twice more, shorter and then longer: each time the file holds exactly
    // the new bytes, the kept copy the ones before.
    RewriteFileKeepingOld(path, "again");
    EXPECT_EQ(ReadFileBytes(path), "again");
    EXPECT_EQ(ReadFileBytes(kept), bytes);
    const std::string longer(500, 'L');
    RewriteFileKeepingOld(path, longer);
    EXPECT_EQ(ReadFileBytes(path), longer);
    EXPECT_EQ(ReadFileBytes(kept), "again");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.file ? 0600u : (0644u & ~mask));
    EXPECT_EQ(ReadFileBytes(outside), "not to be written");
  }
}

// A write that cannot be made leaves the file as it was and no kept copy:
// a folder at the file's name stays with what it holds, and a folder at the
// kept copy's name (which cannot be taken away) fails the write before the
// file is touched.
TEST(FileSystem, RewriteKeepingOldThatFailsLeavesTheFileAsItWas) {
  {
    test::TempDir dir;
    const std::string path = dir.file("page.txt");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    test::AppendToFile(path + "/inside.txt", "kept");
    EXPECT_THROW(RewriteFileKeepingOld(path, "x"), EInOutError);
    EXPECT_EQ(ReadFileBytes(path + "/inside.txt"), "kept");
    struct stat st {};
    EXPECT_NE(::lstat((path + KOldFileSuffix).c_str(), &st), 0);
  }
  {
    test::TempDir dir;
    const std::string path = dir.file("page.txt");
    test::AppendToFile(path, "the page");
    const std::string kept = path + KOldFileSuffix;
    ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
    test::AppendToFile(kept + "/inside.txt", "kept");
    try {
      RewriteFileKeepingOld(path, "x");
      FAIL() << "no error";
    } catch (const EInOutError& e) {
      EXPECT_NE(std::string(e.what()).find(kept), std::string::npos) << e.what();
    }
    EXPECT_EQ(ReadFileBytes(path), "the page");
    EXPECT_EQ(ReadFileBytes(kept + "/inside.txt"), "kept");
  }
}
