#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>
#include <vector>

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

namespace {
constexpr mode_t KSpecialBits = S_ISUID | S_ISGID | S_IXUSR | S_IXGRP | S_IXOTH;

EInOutError Refused(const std::string& path, const char* why) {
  return EInOutError("Refused \"" + path + "\": it " + why);
}
}  // namespace

int OpenOwnFile(const std::string& path, int flags, mode_t mode) {
  // O_NONBLOCK: a pipe put at the name would otherwise hold the open until
  // someone read it. It is refused below, and a plain file ignores the flag.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (err == ELOOP && S_ISLNK(st.st_mode)) throw Refused(path, "is a symbolic link, which is not followed");
      // A pipe nobody reads (ENXIO) or a device.
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode))
        throw Refused(path, "is not a plain file");
    }
    throw FileError("Cannot open file", path, err);
  }
  auto refuse = [&](const char* why) {
    ::close(fd);
    throw Refused(path, why);
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw FileError("Cannot open file", path, err);
  }
  if (!S_ISREG(st.st_mode)) refuse("is not a plain file");
  if (st.st_nlink != 1) refuse("is a second name (a hard link) of a file elsewhere");
  if ((st.st_mode & KSpecialBits) != 0 && ::fchmod(fd, st.st_mode & 0666) != 0)
    refuse("has setuid, setgid or execute bits that cannot be taken away");
  if (!(flags & O_NONBLOCK)) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      const int err = errno;
      ::close(fd);
      throw FileError("Cannot open file", path, err);
    }
  }
  return fd;
}

std::string ReadFileBytes(const std::string& path) {
  // O_NONBLOCK: a pipe put at the name (the page copy's, in a folder others
  // write to) must not hold the open until someone writes; it is refused,
  // as anything else that is no plain file (a link to one is followed).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw FileError("Cannot open file", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool folder = S_ISDIR(st.st_mode);
    ::close(fd);
    if (folder) throw FileError("Cannot read file", path, EISDIR);
    throw Refused(path, "is not a plain file (a pipe, a socket or a device)");
  }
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

std::string FileBehindOwnLinks(const std::string& path) {
  std::string at = path;
  // The kernel's own limit on links in a row; a loop ends there too.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    if (st.st_uid != ::geteuid()) return at;
    char buf[4096];
    const ssize_t n = ::readlink(at.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return at;
    std::string target(buf, static_cast<size_t>(n));
    if (target[0] != '/') {
      const size_t slash = at.rfind('/');
      if (slash != std::string::npos) target = at.substr(0, slash + 1) + target;
    }
    at = std::move(target);
  }
  return path;
}

void WriteFileAtomically(const std::string& path, const std::string& bytes, TFileSync sync) {
  const std::string tmp = path + ".new";
  // The file replaced keeps its permissions: one its owner made private (a
  // settings file holding a password) must not come back readable by all,
  // not even for the moment before the rename.
  // Only a plain file's bits are taken over, and never setuid, setgid or
  // execute: what stands at the name may be someone else's doing.
  struct stat old;
  const bool hadMode = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const mode_t mode = hadMode ? (old.st_mode & 0666) : 0644;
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
  if (sync == TFileSync::Unsynced && hadMode &&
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
// A plain file of this user's own with no other name: written into, kept,
// its bits taken over.
bool Own(const struct stat& st) {
  static const uid_t self = ::geteuid();
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == self;
}

// The kept copy, open for writing, or -1 when there is none fit to reuse:
// only a plain file of this user's own is written into. Whatever else stands
// at its name (a link, a second name of another file, a pipe, someone else's
// file) is taken away first, never written through.
int OpenKeptCopy(const std::string& spare, struct stat& st) {
  int fd = -1;
  try {
    fd = OpenOwnFile(spare, O_WRONLY);
  } catch (const EInOutError&) {
  }
  if (fd >= 0 && ::fstat(fd, &st) == 0 && Own(st)) return fd;
  if (fd >= 0) ::close(fd);
  ::unlink(spare.c_str());
  return -1;
}
}  // namespace

namespace {
// The two files of a page copy, kept open from one write to the next so that
// a write is the bytes and the swap of names, not a search for the files.
// Before each write both names must still be these very files, plain and of
// one name each; else they are let go and found again the long way.
struct TKeptPair {
  std::string path;
  int named = -1, spare = -1;  // the files at `path` and at path + ".old"
  dev_t dev{};
  ino_t namedIno{}, spareIno{};
  off_t namedSize = 0, spareSize = 0;
};
// One pair per page copy (one a device); bounded all the same.
constexpr size_t KKeptPairsMax = 256;
std::mutex keptMutex;
// Found by their path's hash: a hundred devices' pairs are not compared name
// by name, each from memory gone cold since the last write.
using TKeptPairs = std::unordered_map<std::string, TKeptPair>;
TKeptPairs& KeptPairs() {
  static TKeptPairs pairs;
  return pairs;
}
void LetGo(TKeptPairs& pairs, TKeptPairs::iterator it) {
  if (it->second.named >= 0) ::close(it->second.named);
  if (it->second.spare >= 0) ::close(it->second.spare);
  pairs.erase(it);
}

// True when the bytes went in and the names were swapped; false when the
// pair is not fit (let go), for the long way. Throws on a failed write.
bool RewriteKept(const std::string& path, const std::string& spare, const std::string& bytes) {
  std::lock_guard lock(keptMutex);
  TKeptPairs& pairs = KeptPairs();
  const auto it = pairs.find(path);
  if (it == pairs.end()) return false;
  TKeptPair& k = it->second;
  struct stat a, b;
  if (::lstat(path.c_str(), &a) != 0 || ::lstat(spare.c_str(), &b) != 0 || !Own(a) || !Own(b) ||
      a.st_dev != k.dev || b.st_dev != k.dev || a.st_ino != k.namedIno || b.st_ino != k.spareIno) {
    LetGo(pairs, it);
    return false;
  }
  if ((b.st_mode & 07777) != (a.st_mode & 0666)) (void)::fchmod(k.spare, a.st_mode & 0666);
  size_t done = 0;
  int err = 0;
  while (done < bytes.size() && err == 0) {
    const ssize_t n = ::pwrite(k.spare, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  if (err == 0 && static_cast<off_t>(bytes.size()) < b.st_size && ::ftruncate(k.spare, static_cast<off_t>(bytes.size())) != 0)
    err = errno;
  if (err != 0) {
    LetGo(pairs, it);
    ::unlink(spare.c_str());
    throw FileError("Cannot write file", path, err);
  }
  if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    LetGo(pairs, it);
    return false;
  }
  std::swap(k.named, k.spare);
  std::swap(k.namedIno, k.spareIno);
  k.spareSize = a.st_size;
  k.namedSize = static_cast<off_t>(bytes.size());
  return true;
}

// After a write the long way: both files are kept open for the next one.
void KeepPair(const std::string& path, const std::string& spare) {
  TKeptPair k;
  k.path = path;
  struct stat a, b;
  try {
    k.named = OpenOwnFile(path, O_WRONLY);
    k.spare = OpenOwnFile(spare, O_WRONLY);
  } catch (const EInOutError&) {
  }
  if (k.named < 0 || k.spare < 0 || ::fstat(k.named, &a) != 0 || ::fstat(k.spare, &b) != 0 || a.st_dev != b.st_dev) {
    if (k.named >= 0) ::close(k.named);
    if (k.spare >= 0) ::close(k.spare);
    return;
  }
  k.dev = a.st_dev;
  k.namedIno = a.st_ino;
  k.spareIno = b.st_ino;
  std::lock_guard lock(keptMutex);
  TKeptPairs& pairs = KeptPairs();
  if (const auto it = pairs.find(path); it != pairs.end()) LetGo(pairs, it);
  if (pairs.size() >= KKeptPairsMax) LetGo(pairs, pairs.begin());
  pairs.emplace(path, std::move(k));
}
}  // namespace

void RewriteFileKeepingOld(const std::string& path, const std::string& bytes) {
  const std::string spare = path + KOldFileSuffix;
  if (RewriteKept(path, spare, bytes)) return;
  // The name itself, not what a link there leads to: what stands there is
  // taken away unless it is the program's own file.
  struct stat cur;
  const bool hadFile = ::lstat(path.c_str(), &cur) == 0;
  const bool ownFile = hadFile && Own(cur);
  struct stat st {};
  // With no file of its own to take its mode from, the new one gets the
  // usual mode, not whatever a leftover copy had.
  int fd = -1;
  if (ownFile)
    fd = OpenKeptCopy(spare, st);
  else
    ::unlink(spare.c_str());
  if (fd < 0) {
    fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) throw FileError("Cannot create file", spare, errno);
    if (::fstat(fd, &st) != 0) st.st_mode = 0;
  }
  // The file replaced keeps its read and write bits, whatever the kept copy had.
  if (ownFile && (st.st_mode & 07777) != (cur.st_mode & 0666)) (void)::fchmod(fd, cur.st_mode & 0666);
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
  if (ownFile && ::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    KeepPair(path, spare);
    return;
  }
  // No file of its own yet (whatever stands there is replaced, a folder
  // excepted), or a file system that cannot swap names.
  if (::rename(spare.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(spare.c_str());
    throw FileError("Cannot replace file", path, err);
  }
}

TNameWatch::~TNameWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool TNameWatch::Watch(const std::vector<std::string>& paths) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  changed_ = fd_ < 0;
  // The link count changes when a name goes (IN_ATTRIB); a rename moves it.
  for (const std::string& path : paths)
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW) < 0)
      changed_ = true;
  return !changed_;
}

bool TNameWatch::MayHaveChanged() {
  if (changed_) return true;
  alignas(inotify_event) char buf[4096];
  const ssize_t n = ::read(fd_, buf, sizeof buf);
  // Nothing to read is the only answer that means nothing happened.
  if (n < 0 && errno == EAGAIN) return false;
  changed_ = true;
  return true;
}

}  // namespace tavlo
