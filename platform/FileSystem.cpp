#include "platform/FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Errors.h"

namespace tavlo {

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int WriteAllToFd(int fd, const std::string& bytes, size_t& done) {
  done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

std::string ReadFileBytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError("Cannot open file", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw FileError("Cannot read file", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void WriteFileAtomically(const std::string& path, const std::string& bytes, TFileSync sync) {
  const std::string tmp = path + ".new";
  // The file replaced keeps its permissions: one its owner made private (a
  // settings file holding a password) must not come back readable by all,
  // not even for the moment before the rename.
  struct stat old;
  const bool hadMode = ::stat(path.c_str(), &old) == 0;
  const mode_t mode = hadMode ? (old.st_mode & 07777) : 0644;
  // A leftover would keep its own mode through O_CREAT: it goes first. It is
  // looked for only when there is one, which a write that ran to its end
  // never leaves.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(tmp.c_str());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
  }
  if (fd < 0) throw FileError("Cannot create file", tmp, errno);
  if (hadMode) (void)::fchmod(fd, mode);
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw FileError(what, path, err);
  };
  size_t done = 0;
  if (const int err = WriteAllToFd(fd, bytes, done); err != 0) {
    errno = err;
    fail("Cannot write file");
  }
  if (sync == TFileSync::Synced && ::fsync(fd) != 0) fail("Cannot write file");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw FileError("Cannot write file", path, err);
  }
  // Renamed over an old file, a new one that was never synced has its bytes
  // sent to the disk at once (ext4 does this so that a crash cannot leave it
  // empty), which costs a file rewritten every few seconds more than anything
  // else it does. Unsynced, the two names are swapped instead, just as
  // atomically for readers, and the old file goes after.
  if (sync == TFileSync::Unsynced && hadMode && S_ISREG(old.st_mode) &&
      ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(tmp.c_str());
    return;
  }
  // No old file to swap with (or something else than a file, which is not
  // replaced), or a file system that cannot swap.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw FileError("Cannot replace file", path, err);
  }
}

namespace {
// The kept copy, open for writing, or -1 when there is none fit to reuse:
// only a plain file of its own is written into. Whatever else stands at its
// name (a link, a second name of another file, a pipe) is taken away first,
// never written through.
int OpenKeptCopy(const std::string& spare, struct stat& st) {
  // O_NONBLOCK: a pipe put there would otherwise hold the open until read.
  const int fd = ::open(spare.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) return fd;
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (fd >= 0 || err != ENOENT) ::unlink(spare.c_str());
  return -1;
}
}  // namespace

void RewriteFileKeepingOld(const std::string& path, const std::string& bytes) {
  const std::string spare = path + KOldFileSuffix;
  struct stat cur;
  const bool hadFile = ::stat(path.c_str(), &cur) == 0;
  const mode_t mode = hadFile ? (cur.st_mode & 07777) : 0644;
  struct stat st {};
  // With no file to take its mode from, the new one gets the usual mode, not
  // whatever a leftover copy had.
  int fd = -1;
  if (hadFile)
    fd = OpenKeptCopy(spare, st);
  else
    ::unlink(spare.c_str());
  if (fd < 0) fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) throw FileError("Cannot create file", spare, errno);
  // The file replaced keeps its permissions, whatever the kept copy had.
  if (hadFile && (st.st_mode & 07777) != mode) (void)::fchmod(fd, mode);
  auto fail = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(spare.c_str());
    throw FileError(what, path, err);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("Cannot write file", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (static_cast<off_t>(bytes.size()) < st.st_size && ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
    fail("Cannot write file", errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(spare.c_str());
    throw FileError("Cannot write file", path, err);
  }
  if (hadFile && S_ISREG(cur.st_mode) &&
      ::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
    return;
  // No file yet (or something else than a file, which is not replaced), or a
  // file system that cannot swap names.
  if (::rename(spare.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(spare.c_str());
    throw FileError("Cannot replace file", path, err);
  }
}

}  // namespace tavlo
