#include "platform/TextFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Errors.h"

namespace tavlo {

TTextFile::~TTextFile() {
  if (fd_ >= 0) ::close(fd_);
}

void TTextFile::OpenForAppend(const std::string& path) {
  if (fd_ >= 0) Close();
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) throw FileError("Cannot open file for appending", path, errno);
  fd_ = fd;
  path_ = path;
}

void TTextFile::WriteLine(const std::string& text) {
  if (fd_ < 0) throw EInOutError("File not open: \"" + path_ + "\"");
  const std::string line = text + "\r\n";
  const off_t start = ::lseek(fd_, 0, SEEK_END);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      // Leave no torn line behind; the caller keeps the line to try again.
      if (start >= 0 && done > 0 && ::ftruncate(fd_, start) != 0) {
        // Nothing more can be done; the write error below is what matters.
      }
      throw FileError("Cannot write to file", path_, err);
    }
    done += static_cast<size_t>(n);
  }
}

void TTextFile::Close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  int err = 0;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err) throw FileError("Cannot close file", path_, err);
}

}  // namespace tavlo
