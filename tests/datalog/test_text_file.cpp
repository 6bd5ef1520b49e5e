// The append-only text file under the data log: what reaches the disk, and
// what is left there when something fails.
#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "FileSizeLimit.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/TextFile.h"
#include "support/TempDir.h"

using namespace tavlo;
using tavlo::test::TempDir;
using tavlo::test::TFileSizeLimit;

namespace {

// Sets up a file's exact starting bytes, with no line ends added, in one call outside the class
// under test.
void Put(const std::string& path, const std::string& bytes) { WriteFileAtomically(path, bytes); }

// Uses lstat, so a link counts as present even when its target is missing; stat would report such
// a link as absent.
bool Present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Follows links, and gives -1 when the path can't be read, so a missing file is not mistaken for
// an empty one.
off_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Runs `f`, which must throw EInOutError; returns its text.
std::string InOutErrorOf(const std::function<void()>& f) {
  // Only EInOutError is caught. Any other exception passes through and fails the test under its
  // own name.
  try {
    f();
  } catch (const EInOutError& e) {
    return e.what();
  }
  // ADD_FAILURE doesn't end the test: the caller gets an empty text, and its search for a reason
  // in it fails as well.
  ADD_FAILURE() << "no EInOutError";
  return "";
}

TEST(TextFile, AppendsLinesWithCrLfAfterWhatTheFileHolds) {
  TempDir dir;
  const std::string path = dir.file("log.txt");
  // The last line has no line end on purpose. Opening adds none, so the first appended line is
  // glued on and "no end" becomes "no enda".
  Put(path, "old\r\nno end");
  TTextFile f;
  f.OpenForAppend(path);
  f.WriteLine("a");
  f.WriteLine("");
  // Control and non-ASCII bytes must arrive unchanged. The space before "c" also ends the hex
  // escape, which would otherwise take in the c as another digit.
  f.WriteLine("b\x01\xe9 c");
  f.Close();
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(ReadFileBytes(path), "old\r\nno enda\r\n\r\nb\x01\xe9 c\r\n");
}

TEST(TextFile, EachLineIsWithTheSystemOnceWriteLineReturns) {
  // Another reader sees it at once: nothing waits in a buffer of ours that a
  // crash would lose.
  TempDir dir;
  const std::string path = dir.file("log.txt");
  Put(path, "");
  TTextFile f;
  f.OpenForAppend(path);
  f.WriteLine("first");
  // Read while f is still open, so neither Close nor a destructor can have pushed the line out.
  EXPECT_EQ(ReadFileBytes(path), "first\r\n");
  f.WriteLine("second");
  EXPECT_EQ(ReadFileBytes(path), "first\r\nsecond\r\n");
  f.Close();
}

TEST(TextFile, OpenForAppendFailsWithTheReasonAndCreatesNothing) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, TempDir& dir)> make;
    const char* reason;
  };
  // Each reason is only a piece of the expected message, so "No such device" matches the system's
  // "No such device or address".
  const Case cases[] = {
      {"missing", [](const std::string&, TempDir&) {}, "No such file"},
      {"folder", [](const std::string& p, TempDir&) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, "directory"},
      {"link leading nowhere",
       [](const std::string& p, TempDir& d) { ASSERT_EQ(::symlink(d.file("gone/x").c_str(), p.c_str()), 0); },
       "No such file"},
      // Opening a pipe for writing waits for a reader; the program would hang.
      {"pipe nobody reads", [](const std::string& p, TempDir&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "No such device"},
      // One with a reader that stops reading would hang the writes instead.
      {"pipe someone reads",
       [](const std::string& p, TempDir&) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
         // Static, because the read end must still be open after this lambda returns, when
         // OpenForAppend runs. A repeat of the test in the same process closes the earlier one
         // first.
         static int reader = -1;
         if (reader >= 0) ::close(reader);
         // Without O_NONBLOCK this open would itself wait for a writer.
         reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
         ASSERT_GE(reader, 0);
       },
       "not a plain file"},
      {"socket",
       [](const std::string& p, TempDir&) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
         // Binding creates the socket's entry in the folder, and the entry stays after the
         // descriptor is closed.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       "No such device"},
      {"link to a device", [](const std::string& p, TempDir&) { ASSERT_EQ(::symlink("/dev/full", p.c_str()), 0); },
       "not a plain file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("log.txt");
    c.make(path, dir);
    TTextFile f;
    const std::string text = InOutErrorOf([&] { f.OpenForAppend(path); });
    EXPECT_NE(text.find("\"" + path + "\""), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_FALSE(f.IsOpen());
    EXPECT_FALSE(Present(dir.file("gone")));
    // Only here must the path be absent; in the other cases the setup itself put something there.
    if (std::string(c.name) == "missing") {
      EXPECT_FALSE(Present(path));
    }
  }
}

TEST(TextFile, WriteOnAFileNotOpenFails) {
  TTextFile f;
  EXPECT_THROW(f.WriteLine("x"), EInOutError);
}

TEST(TextFile, CreateNewWritesTheLinesWithCrLf) {
  TempDir dir;
  const std::string path = dir.file("new.txt");
  // Trailing spaces are kept, and an empty string becomes a bare CR LF; an empty list, below,
  // gives a file of zero bytes.
  TTextFile::CreateNew(path, {"one", "two ", ""});
  EXPECT_EQ(ReadFileBytes(path), "one\r\ntwo \r\n\r\n");
  const std::string empty = dir.file("empty.txt");
  TTextFile::CreateNew(empty, {});
  EXPECT_EQ(ReadFileBytes(empty), "");
}

TEST(TextFile, CreateNewNeverReplacesWhatIsThere) {
  TempDir dir;
  const std::string file = dir.file("file.txt");
  Put(file, "keep");
  EXPECT_THROW(TTextFile::CreateNew(file, {"x"}), EInOutError);
  EXPECT_EQ(ReadFileBytes(file), "keep");

  const std::string folder = dir.file("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  EXPECT_THROW(TTextFile::CreateNew(folder, {"x"}), EInOutError);

  // The link stays a link and its missing target stays missing.
  const std::string link = dir.file("link.txt");
  ASSERT_EQ(::symlink(dir.file("gone/target").c_str(), link.c_str()), 0);
  EXPECT_THROW(TTextFile::CreateNew(link, {"x"}), EInOutError);
  struct stat st;
  // lstat looks at the link itself; stat would fail here, as the target doesn't exist.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_FALSE(Present(dir.file("gone")));

  EXPECT_THROW(TTextFile::CreateNew(dir.file("gone/new.txt"), {"x"}), EInOutError);
}

TEST(TextFile, CreateNewThatFailsPartWayLeavesNoFile) {
  TempDir dir;
  const std::string path = dir.file("new.txt");
  {
    // The first line takes 12 + 2 = 14 bytes and the second 14 + 2 = 16, so the limit of 20 falls
    // inside the second line, after some bytes could already be on disk.
    TFileSizeLimit limit(20);
    const std::string text =
        InOutErrorOf([&] { TTextFile::CreateNew(path, {"twelve chars", "another twelve", "more"}); });
    EXPECT_NE(text.find("too large"), std::string::npos) << text;
  }
  EXPECT_FALSE(Present(path));
}

TEST(TextFile, AWriteToAFullDiskFailsWithTheReason) {
  TempDir dir;
  const std::string path = dir.file("log.txt");
  WriteFileAtomically(path, "kept\r\n");
  TTextFile f;
  f.OpenForAppend(path);
  std::string text;
  {
    // The file already holds 6 bytes ("kept" and CR LF), so not even one byte of the new line
    // fits.
    TFileSizeLimit full(6);
    text = InOutErrorOf([&] { f.WriteLine("x"); });
  }
  EXPECT_NE(text.find("File too large"), std::string::npos) << text;
  EXPECT_NE(text.find(path), std::string::npos) << text;
  // The failed write was already reported, so closing afterwards must not throw again.
  EXPECT_NO_THROW(f.Close());
  EXPECT_EQ(ReadFileBytes(path), "kept\r\n");
}

TEST(TextFile, AWriteCutShortLeavesOnlyWholeLines) {
  TempDir dir;
  const std::string path = dir.file("log.txt");
  Put(path, "old\r\n");
  TTextFile f;
  f.OpenForAppend(path);
  {
    // Room for "old", "12345" and half of the next line.
    TFileSizeLimit limit(5 + 7 + 4);
    f.WriteLine("12345");
    // The file stands at 5 + 7 = 12 bytes and this line needs 10, so only 4 fit under the limit of
    // 16. Those 4 must be taken off again, or the next line would be joined to "abcd".
    const std::string text = InOutErrorOf([&] { f.WriteLine("abcdefgh"); });
    EXPECT_NE(text.find("too large"), std::string::npos) << text;
    EXPECT_EQ(ReadFileBytes(path), "old\r\n12345\r\n");
    // A line that fits after the cut goes right after the last whole line.
    f.WriteLine("ab");
    // 12 + 4 = 16: "ab" with its CR LF fills the limit exactly, which works only if the cut line
    // left nothing behind.
    EXPECT_EQ(SizeOf(path), 16);
  }
  // With the limit gone, the line that failed before goes through on the same open file, so an
  // error doesn't make the object unusable.
  f.WriteLine("abcdefgh");
  f.Close();
  EXPECT_EQ(ReadFileBytes(path), "old\r\n12345\r\nab\r\nabcdefgh\r\n");
}

}  // namespace
