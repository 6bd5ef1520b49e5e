#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "support/FolderSnapshot.h"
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
    EXPECT_EQ(st.st_mode & 07777, c.file ? 0600u : (0666u & ~mask));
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
    EXPECT_EQ(st.st_mode & 07777, c.file ? 0600u : (0666u & ~mask));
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

namespace {
constexpr uid_t KNobody = 65534;
constexpr mode_t KSpecialBits = S_ISUID | S_ISGID | S_IXUSR | S_IXGRP | S_IXOTH;

// What a folder holds, name by name, to see that nothing there changed.
std::map<std::string, tavlo::test::TFolderEntry> Snapshot(const std::string& dir) {
  return tavlo::test::FolderSnapshot(dir);
}

// What an attacker who may write into the folder puts at a name Tavlo
// writes: a program of root's (setuid) is the file outside.
enum class TPlanted { Nothing, LinkOut, SecondName, Dangling, ForeignSetuid, Pipe, Folder };
const char* Named(TPlanted p) {
  switch (p) {
    case TPlanted::Nothing: return "nothing";
    case TPlanted::LinkOut: return "a link to a setuid program outside";
    case TPlanted::SecondName: return "a second name of a setuid program outside";
    case TPlanted::Dangling: return "a link to a name outside that is free";
    case TPlanted::ForeignSetuid: return "another user's file of mode 6777";
    case TPlanted::Pipe: return "a pipe";
    case TPlanted::Folder: return "a folder";
  }
  return "";
}

// Plants `what` at `path`; the program it may lead to is `outside`/prog
// (mode 4755) and a free name is `outside`/free.
void Plant(TPlanted what, const std::string& path, const std::string& outside) {
  const std::string prog = outside + "prog";
  switch (what) {
    case TPlanted::Nothing: break;
    case TPlanted::LinkOut: ASSERT_EQ(::symlink(prog.c_str(), path.c_str()), 0); break;
    case TPlanted::SecondName: ASSERT_EQ(::link(prog.c_str(), path.c_str()), 0); break;
    case TPlanted::Dangling: ASSERT_EQ(::symlink((outside + "free").c_str(), path.c_str()), 0); break;
    case TPlanted::ForeignSetuid:
      test::AppendToFile(path, "planted");
      // chown first: it takes setuid and setgid away.
      ASSERT_EQ(::chown(path.c_str(), KNobody, KNobody), 0);
      ASSERT_EQ(::chmod(path.c_str(), 06777), 0);
      break;
    case TPlanted::Pipe: ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); break;
    case TPlanted::Folder: ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); break;
  }
}

struct TOutside {
  test::TempDir dir;
  TOutside() {
    test::AppendToFile(dir.file("prog"), "#!/bin/sh\necho root\n");
    ::chmod(dir.file("prog").c_str(), 04755);
  }
  std::string path() const { return dir.path(); }
};
}  // namespace

// The files only Tavlo writes in its folder (the error log, the lock) are
// opened so that nothing is written through them: a link or a second name is
// refused with the reason, nothing is made at a link's end, a pipe does not
// hold the open, and another user's setuid file loses those bits before a
// byte goes in.
TEST(FileSystem, OpenOwnFileWritesOnlyIntoAPlainFileOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  struct TCase {
    TPlanted planted;
    const char* refusal;  // nullptr: opened
  } cases[] = {
      {TPlanted::Nothing, nullptr},
      {TPlanted::LinkOut, "is a symbolic link"},
      {TPlanted::SecondName, "is a second name (a hard link)"},
      {TPlanted::Dangling, "is a symbolic link"},
      {TPlanted::ForeignSetuid, nullptr},
      {TPlanted::Pipe, "is not a plain file"},
      {TPlanted::Folder, "Is a directory"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(Named(c.planted));
    test::TempDir dir;
    TOutside outside;
    const std::string path = dir.file("own.txt");
    Plant(c.planted, path, outside.path());
    const auto before = Snapshot(outside.path());
    for (int flags : {O_WRONLY | O_APPEND | O_CREAT, O_RDWR | O_CREAT, O_WRONLY | O_APPEND}) {
      if (c.planted == TPlanted::Nothing && !(flags & O_CREAT)) continue;
      try {
        const int fd = OpenOwnFile(path, flags);
        EXPECT_EQ(c.refusal, nullptr);
        size_t done = 0;
        EXPECT_EQ(WriteAllToFd(fd, "line\r\n", done), 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mode & KSpecialBits, 0u) << std::oct << st.st_mode;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Blocking again: a descriptor left non-blocking would fail writes
        // with EAGAIN elsewhere.
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        ::close(fd);
      } catch (const EInOutError& e) {
        ASSERT_NE(c.refusal, nullptr) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(Snapshot(outside.path()), before);
  }
}

// The page copy is rewritten every few seconds from bytes a device (or
// whoever is on the way) chooses. Whatever stands at its name or its kept
// copy's name, nothing outside changes, and neither name ever holds a file
// with setuid, setgid or execute bits: a foreign file's mode is not taken
// over, a new file gets 0666 less the umask.
TEST(FileSystem, RewriteKeepingOldNeverWritesThroughOrTakesOverAForeignMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const bool atKept : {false, true}) {
    for (TPlanted planted : {TPlanted::LinkOut, TPlanted::SecondName, TPlanted::Dangling, TPlanted::ForeignSetuid}) {
      SCOPED_TRACE(std::string(Named(planted)) + (atKept ? " at the kept copy's name" : " at the file's name"));
      test::TempDir dir;
      TOutside outside;
      const std::string path = dir.file("TmpFrmWeb.txt");
      const std::string kept = path + KOldFileSuffix;
      // With a kept copy planted, the file itself is the program's own.
      if (atKept) test::AppendToFile(path, "the page before");
      Plant(planted, atKept ? kept : path, outside.path());
      const auto before = Snapshot(outside.path());
      for (const std::string& page : {std::string("page one, long enough"), std::string("two"), std::string(300, '3')}) {
        RewriteFileKeepingOld(path, page);
        EXPECT_EQ(ReadFileBytes(path), page);
        for (const std::string& name : {path, kept}) {
          struct stat st {};
          if (::lstat(name.c_str(), &st) != 0) continue;
          EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
          EXPECT_EQ(st.st_mode & KSpecialBits, 0u) << name << " " << std::oct << st.st_mode;
          EXPECT_EQ(st.st_uid, ::geteuid()) << name;
        }
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
      }
      EXPECT_EQ(Snapshot(outside.path()), before);
    }
  }
}

// Settings kept with other dotfiles are a link into a repository: the file
// it leads to gets the settings and keeps its mode, and the link stays. A
// link that someone else made is not followed (it could lead to any file
// root may write): the link itself is replaced.
TEST(FileSystem, SettingsThatAreALinkOfOneselfAreWrittenWhereItLeads) {
  test::TempDir repo, config;
  const std::string real = repo.file("Tavloini.txt");
  WriteFileAtomically(real, "[MainElements]\r\nIPAddr=old\r\n");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(repo.file("sub").c_str(), 0755), 0);
  // Two links in a row, the second relative to its own folder.
  const std::string hop = repo.file("sub/hop");
  ASSERT_EQ(::symlink("../Tavloini.txt", hop.c_str()), 0);
  const std::string link = config.file("Tavloini.txt");
  ASSERT_EQ(::symlink(hop.c_str(), link.c_str()), 0);
  EXPECT_EQ(FileBehindOwnLinks(link), repo.file("sub/../Tavloini.txt"));
  {
    TIniFile ini(link);
    EXPECT_EQ(ini.ReadString("MainElements", "IPAddr", ""), "old");
    ini.WriteString("MainElements", "IPAddr", "new");
    ini.UpdateFile();
  }
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFileBytes(real), "[MainElements]\r\nIPAddr=new\r\n");
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(FileExists(repo.file("Tavloini.txt.new")));

  // A link to a name not there yet: the file is made there.
  const std::string toNew = config.file("fresh.txt");
  ASSERT_EQ(::symlink(repo.file("fresh.txt").c_str(), toNew.c_str()), 0);
  {
    TIniFile ini(toNew);
    ini.WriteString("MainElements", "Page", "p.htm");
    ini.UpdateFile();
  }
  EXPECT_EQ(ReadFileBytes(repo.file("fresh.txt")), "[MainElements]\r\nPage=p.htm\r\n");

  // A loop of links is written over, not followed forever.
  const std::string a = config.file("a"), b = config.file("b");
  ASSERT_EQ(::symlink(b.c_str(), a.c_str()), 0);
  ASSERT_EQ(::symlink(a.c_str(), b.c_str()), 0);
  EXPECT_EQ(FileBehindOwnLinks(a), a);

  if (::geteuid() == 0) {
    TOutside outside;
    const std::string planted = config.file("planted.txt");
    ASSERT_EQ(::symlink(outside.dir.file("prog").c_str(), planted.c_str()), 0);
    ASSERT_EQ(::lchown(planted.c_str(), KNobody, KNobody), 0);
    EXPECT_EQ(FileBehindOwnLinks(planted), planted);
    const auto before = Snapshot(outside.path());
    TIniFile ini(planted);
    ini.WriteString("MainElements", "IPAddr", "x");
    ini.UpdateFile();
    EXPECT_EQ(Snapshot(outside.path()), before);
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & KSpecialBits, 0u);
  }
}
