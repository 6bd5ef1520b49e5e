#include "platform/TextFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Errors.h"
#include "platform/FileSystem.h"

namespace tavlo {

namespace {
// fsync on a device or pipe says it cannot sync; there is nothing to lose then.
bool SyncFailed(int fd) { return ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS; }
}  // namespace

TTextFile::~TTextFile() {
  if (fd_ >= 0) ::close(fd_);
}

void TTextFile::CreateNew(const std::string& path, const std::vector<std::string>& lines) {
  // O_EXCL: a file another program made in the meantime is appended to later,
  // never replaced; and a link that leads nowhere is not followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw FileError("Cannot create file", path, errno);
  std::string bytes;
  for (const auto& l : lines) bytes += l + "\r\n";
  size_t done = 0;
  int err = WriteAllToFd(fd, bytes, done);
  if (err == 0 && SyncFailed(fd)) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    // It is ours (O_EXCL), and half of it would pass for a whole file later.
    ::unlink(path.c_str());
    throw FileError("Cannot write file", path, err);
  }
}

void TTextFile::OpenForAppend(const std::string& path) {
  if (fd_ >= 0) Close();
  // Without O_NONBLOCK, opening a pipe with no reader would hang the
  // program; one with a reader that stops reading would hang its writes.
  // The flag stays: a plain file takes no notice of it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw FileError("Cannot open file for appending", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw EInOutError("Refused \"" + path + "\": it is not a plain file (a pipe, a socket or a device); nothing is "
                      "written into it");
  }
  fd_ = fd;
  path_ = path;
}

long long TTextFile::Size() const {
  struct stat st;
  return fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void TTextFile::OpenOwnForAppend(const std::string& path) {
  if (fd_ >= 0) Close();
  fd_ = OpenOwnFile(path, O_WRONLY | O_APPEND);
  path_ = path;
}

void TTextFile::WriteLine(const std::string& text) {
  if (fd_ < 0) throw EInOutError("File not open: \"" + path_ + "\"");
  // With O_APPEND every write lands at the end, so the end now is where this
  // line begins. Devices and pipes have no end (-1): nothing to cut there.
  const off_t start = ::lseek(fd_, 0, SEEK_END);
  size_t done = 0;
  const int err = WriteAllToFd(fd_, text + "\r\n", done);
  if (err == 0) return;
  // Leave no torn line behind; the caller keeps the line to try again.
  if (start >= 0 && done > 0 && ::ftruncate(fd_, start) != 0) {
    // Nothing more can be done; the write error below is what matters.
  }
  throw FileError("Cannot write to file", path_, err);
}

void TTextFile::Close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  int err = 0;
  if (SyncFailed(fd)) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err) throw FileError("Cannot close file", path_, err);
}

}  // namespace tavlo
