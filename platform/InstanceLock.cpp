#include "platform/InstanceLock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/Errors.h"
#include "platform/FileSystem.h"

namespace tavlo {
namespace {
std::string Joined(const std::string& folder, const char* name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

long ReadPid(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  return end != buf && pid > 0 ? pid : 0;
}
}  // namespace

namespace {
// The lock of this run, for a working folder made again.
TInstanceLock* running = nullptr;
}  // namespace

TInstanceLock::TInstanceLock(const std::string& folder) : folder_(folder) {
  Take();
  if (Held()) running = this;
}

void TInstanceLock::Take() {
  const std::string path = Joined(folder_, KLockFileName);
  // Not through a link or a second name of another file: the process id
  // would overwrite whatever that is (run as root, any file at all).
  try {
    fd_ = OpenOwnFile(path, O_RDWR | O_CREAT);
  } catch (const EInOutError& e) {
    fd_ = -1;
    outcome_ = TOutcome::Failed;
    reason_ = std::string("cannot use the lock file: ") + e.what();
    return;
  }
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      outcome_ = TOutcome::Failed;
      reason_ = "cannot lock " + path + ": " + std::strerror(err);
    } else {
      outcome_ = TOutcome::TakenByOther;
      // The holder writes its id just after it took the lock; a start in that
      // moment waits for it briefly rather than naming no process.
      for (int i = 0; i < 20 && (otherPid_ = ReadPid(fd_)) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd_);
    fd_ = -1;
    return;
  }
  outcome_ = TOutcome::Held;
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The id is a courtesy for the message above; the lock works without it.
  if (::ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] ssize_t n = ::pwrite(fd_, pid.data(), pid.size(), 0);
  }
}

TInstanceLock::~TInstanceLock() {
  // The file stays: removing it would let a start that opened it just before
  // lock a file nobody else can find any more.
  if (fd_ >= 0) ::close(fd_);
  if (running == this) running = nullptr;
}

TInstanceLock* TInstanceLock::Running() { return running; }

std::string TInstanceLock::Path() const { return Joined(folder_, KLockFileName); }

bool TInstanceLock::StillInPlace() const {
  if (fd_ < 0) return false;
  struct stat held, named;
  return ::fstat(fd_, &held) == 0 && held.st_nlink > 0 &&
         ::stat(Joined(folder_, KLockFileName).c_str(), &named) == 0 && named.st_dev == held.st_dev &&
         named.st_ino == held.st_ino;
}

std::string TInstanceLock::TakeAgain() {
  if (StillInPlace()) return std::string();
  const int old = fd_;
  Take();
  if (Held()) {
    if (old >= 0) ::close(old);
    return std::string();
  }
  const std::string why = outcome_ == TOutcome::TakenByOther ? TakenMessage() : reason_;
  // Until a new one can be had, the old lock is kept: it still stops a
  // start that finds the old file.
  fd_ = old;
  outcome_ = TOutcome::Held;
  return why;
}

std::string TInstanceLock::TakenMessage() const {
  std::string folder = folder_;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return "another Tavlo is already logging in " + folder + " (process " +
         (otherPid_ > 0 ? std::to_string(otherPid_) : std::string("unknown")) + ")";
}

}  // namespace tavlo
