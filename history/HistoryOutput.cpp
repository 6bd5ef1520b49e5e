#include "history/HistoryOutput.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstring>
#include <optional>
#include <tuple>

namespace tavlo {

namespace {

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // The root keeps its slash: "/a" gives "/", where substr(0, 0) would give an empty path.
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The file a path names once its links are followed; the path itself when it
// names nothing yet.
std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

// Identity of what a path names: its device and inode, or for a name not
// there yet its folder's device and inode and the name.
using TIdentity = std::tuple<dev_t, ino_t, std::string>;

std::optional<TIdentity> IdentityOf(const std::string& path) {
  struct stat st;
  // The name is left empty for a file that exists, so two hard links to it compare equal.
  if (::stat(path.c_str(), &st) == 0) return TIdentity{st.st_dev, st.st_ino, std::string()};
  if (::stat(Folder(Resolved(path)).c_str(), &st) == 0) return TIdentity{st.st_dev, st.st_ino, BaseName(path)};
  return std::nullopt;
}

}  // namespace

THistoryOutput::~THistoryOutput() { Abandon(); }

void THistoryOutput::Abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

std::string THistoryOutput::Begin(const std::string& target) {
  Abandon();
  // rename() would replace a link itself, so the target is resolved before the folder and the
  // temporary name are built from it.
  target_ = Resolved(target);
  struct stat st;
  const bool exists = ::stat(target_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return "Is a directory";
  if (exists && !S_ISREG(st.st_mode)) {
    // temp_ stays empty here, which tells Commit to close without a rename and Abandon to unlink
    // nothing.
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    return fd_ < 0 ? std::strerror(errno) : std::string();
  }
  // The temporary sits beside the target because rename() cannot cross file systems.
  std::string temp = Folder(target_) + "/." + BaseName(target_) + ".XXXXXX";
  fd_ = ::mkstemp(temp.data());
  if (fd_ < 0) return std::strerror(errno);
  // Set only once mkstemp has made the file, so Abandon cannot unlink a name that was never
  // created.
  temp_ = temp;
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  // The mode an ordinary new file gets, or the one the old file had.
  mode_t mode = st.st_mode & 07777;
  if (!exists) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // mkstemp creates with 0600; with a umask of 022 this gives the usual 0644.
    mode = 0666 & ~mask;
  }
  ::fchmod(fd_, mode);
  return std::string();
}

void THistoryOutput::PreferDirect() {
  // Only into the temporary file: a device or a pipe is written as it is.
  if (fd_ < 0 || temp_.empty() || direct_) return;
  const int flags = ::fcntl(fd_, F_GETFL);
  direct_ = flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0;
}

std::string THistoryOutput::Write(const char* data, size_t size) {
  if (fd_ < 0) return "Bad file descriptor";
  if (direct_ && (reinterpret_cast<uintptr_t>(data) % kBlock != 0 || size % kBlock != 0)) {
    // The rest goes through the cache.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT);
    direct_ = false;
  }
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && direct_) {
      // A file system that took the flag but not the write.
      const int flags = ::fcntl(fd_, F_GETFL);
      if (flags >= 0 && ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) == 0) {
        direct_ = false;
        continue;
      }
    }
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      Abandon();
      return std::strerror(err);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return std::string();
}

std::string THistoryOutput::Commit() {
  if (fd_ < 0) return "Bad file descriptor";
  if (temp_.empty()) {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 || errno == EINTR ? std::string() : std::strerror(errno);
  }
  // The bytes are synced before the rename, so the target's name does not come to stand for data
  // that is not yet on disk.
  if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
    const int err = errno;
    fd_ = -1;
    Abandon();
    return std::strerror(err);
  }
  fd_ = -1;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    Abandon();
    return std::strerror(err);
  }
  // The temporary name is gone after the rename, and clearing it keeps Abandon from trying to
  // unlink it.
  temp_.clear();
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(Folder(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return std::string();
}

std::string CheckOutputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  std::vector<std::optional<TIdentity>> in;
  for (const std::string& input : inputs) in.push_back(IdentityOf(input));
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::optional<TIdentity> out = IdentityOf(outputs[i]);
    if (!out) continue;
    for (const std::optional<TIdentity>& log : in)
      if (log && *log == *out) return outputs[i] + " is the data log itself; it is only ever read";
    for (size_t j = 0; j < i; ++j)
      if (IdentityOf(outputs[j]) == out) return outputs[j] + " and " + outputs[i] + " name one file";
  }
  return std::string();
}

}  // namespace tavlo
