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

}  // namespace tavlo
