// The journal of pending harvest lines, and what a start does with one.
#include "datalog/journal.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/TextFile.h"

namespace tavlo {

namespace {

// The journal's first line, in one of two forms.
inline constexpr std::string_view KSinceByte = "=== pending since data log byte ";
inline constexpr std::string_view KSinceCreation = "=== pending since data log creation";

// Writes all of `n` bytes at `at`, going on after a signal; 0 or the reason.
int PwriteAll(int fd, const char* data, size_t n, int64_t at, size_t& done) {
  done = 0;
  while (done < n) {
    const ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return errno;
    if (w == 0) return EIO;
    done += static_cast<size_t>(w);
  }
  return 0;
}

// Writes NUL bytes over [from, to); 0 or the reason, `done` how far it got.
int ZeroRange(int fd, int64_t from, int64_t to, int64_t& done) {
  static const std::string zeros(64 * 1024, '\0');
  done = 0;
  while (from + done < to) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(to - from - done, std::ssize(zeros)));
    size_t wrote = 0;
    const int err = PwriteAll(fd, zeros.data(), n, from + done, wrote);
    done += static_cast<int64_t>(wrote);
    if (err != 0) return err;
  }
  return 0;
}
int ZeroRange(int fd, int64_t from, int64_t to) {
  int64_t done = 0;
  return ZeroRange(fd, from, to, done);
}

// Where a journal's lines end: at its first NUL byte, the room after them.
size_t ContentEnd(const std::string& bytes) {
  const size_t nul = bytes.find('\0');
  return nul == std::string::npos ? bytes.size() : nul;
}

// Empties a journal whose lines end at `end` without giving its room back:
// first its first byte, synced, so that from then on it holds no line
// whatever a power cut leaves of the rest; then the rest. 0 or the reason.
int EmptyInPlace(int fd, int64_t end, int64_t& staleTo) {
  if (end <= 0) return 0;
  size_t done = 0;
  if (int err = PwriteAll(fd, "", 1, 0, done); err != 0) return err;
  if (::fdatasync(fd) != 0) return errno;
  staleTo = end;
  if (int err = ZeroRange(fd, 1, end); err != 0) return err;
  if (::fdatasync(fd) != 0) return errno;
  staleTo = 0;
  return 0;
}

// A new name in a folder survives a power cut only once the folder is synced.
void SyncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

class EJournalRefused : public EInOutError {
public:
  using EInOutError::EInOutError;
};

// Opens the journal without following a link, and only when it is a plain
// file with no other name: through anything else a write, a read back into
// the data log or an emptying would reach a file that is not the journal.
int OpenJournalFile(const std::string& path, int flags) {
  // O_NONBLOCK: a pipe in its place must not hold the program; it is refused below.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0 && errno != ELOOP) throw FileError("Cannot open file", path, errno);
  struct stat st;
  // O_NONBLOCK stays: a plain file takes no notice of it.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) return fd;
  if (fd >= 0) ::close(fd);
  throw EJournalRefused(JournalRefusedText(path));
}

// Bytes of an open file from `from` to its end.
std::string ReadFd(int fd, const std::string& path, off_t from = 0) {
  std::string out;
  char buf[65536];
  for (off_t at = from;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError("Cannot read file", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

// -1 when there is nothing of that name.
int64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// The file's bytes from `from` to its end.
std::string ReadFrom(const std::string& path, int64_t from) {
  // A pipe at the data log's name must not hold a start: it is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw FileError("Cannot open file", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw EInOutError("Refused \"" + path + "\": it is not a plain file");
  }
  try {
    std::string out = ReadFd(fd, path, static_cast<off_t>(from));
    ::close(fd);
    return out;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// Lines ended by CR LF. Bytes after the last CR LF are a line whose write was
// cut short: the pane never showed it, so it is not a line.
std::vector<std::string> WholeLines(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
    out.push_back(bytes.substr(start, end - start));
  return out;
}

bool IsStartLine(const std::string& line) {
  return line == KSinceCreation || line.rfind(KSinceByte, 0) == 0;
}

// The pending lines among a journal's whole lines.
int PendingLines(const std::vector<std::string>& lines) {
  return static_cast<int>(lines.size()) - (!lines.empty() && IsStartLine(lines.front()) ? 1 : 0);
}

}  // namespace

std::string JournalRefusedText(const std::string& path) {
  return "\"" + path +
         "\" is not a plain file of its own (a link, a folder or another file's second name); Tavlo keeps no "
         "readings in it and leaves it as it is. Remove it and Tavlo makes its own.";
}

std::string DataLogText(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::vector<std::string> DataLogPreamble(const std::string& logName) {
  return {logName + " did not exist when", "Tavlo launched, so program created this.",
          "It started as an empty file, but would ", "have acquired headings and data soon.", "---"};
}

THarvestJournal::THarvestJournal(std::string logPath, int64_t roomFloor)
    : logPath_(std::move(logPath)), path_(logPath_ + KJournalSuffix), roomFloor_(std::max<int64_t>(roomFloor, 1)) {
  struct stat st;
  const bool existed = ::lstat(path_.c_str(), &st) == 0;
  fd_ = OpenJournalFile(path_, O_RDWR | O_CREAT);
  try {
    const std::string bytes = ReadFd(fd_, path_);
    const size_t content = ContentEnd(bytes);
    const std::vector<std::string> lines = WholeLines(bytes.substr(0, content));
    held_ = PendingLines(lines);
    for (const std::string& line : lines) end_ += static_cast<int64_t>(line.size()) + 2;
    size_ = static_cast<int64_t>(bytes.size());
    // Half a line a kill left goes, and whatever a power cut in the middle
    // of an emptying left after the end: the next line is written at the end
    // and must be followed by NUL bytes only.
    const size_t last = bytes.find_last_not_of('\0');
    const int64_t dirtyTo = last == std::string::npos ? 0 : static_cast<int64_t>(last) + 1;
    if (dirtyTo > end_) (void)ZeroRange(fd_, end_, dirtyTo);
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
  if (!existed) SyncFolderOf(path_);
  TopUp();
}

THarvestJournal::~THarvestJournal() {
  if (fd_ >= 0) ::close(fd_);
}

void THarvestJournal::TopUp() {
  if (size_ - end_ > KJournalReserveBytes - KJournalRoomStep) return;
  // As much as the disk gives, halving from the whole room down to the
  // floor: a disk nearly full keeps some of its last room for others.
  for (int64_t room = KJournalReserveBytes; room >= roomFloor_; room /= 2) {
    const int64_t want = end_ + room;
    if (want <= size_) return;
    // Taken first, so that NUL bytes written into it cannot fail half-way
    // for want of space where the file system can take room ahead.
    const int r = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, size_, want - size_);
    if (r != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
      if (errno == ENOSPC || errno == EFBIG || errno == EDQUOT) continue;
      return;
    }
    int64_t done = 0;
    const int err = ZeroRange(fd_, size_, want, done);
    size_ += done;
    if (err == 0) return;
    if (err != ENOSPC && err != EFBIG && err != EDQUOT) return;
  }
}

std::vector<std::string> THarvestJournal::Pending() const {
  const std::string bytes = ReadFd(fd_, path_);
  std::vector<std::string> lines = WholeLines(bytes.substr(0, ContentEnd(bytes)));
  if (!lines.empty() && IsStartLine(lines.front())) lines.erase(lines.begin());
  return lines;
}

bool THarvestJournal::Removed() const {
  struct stat st;
  return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

void THarvestJournal::Remake() {
  const std::string bytes = ReadFd(fd_, path_).substr(0, static_cast<size_t>(end_));
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) throw FileError("Cannot create file", path_, errno);
  size_t done = 0;
  int err = PwriteAll(fd, bytes.data(), bytes.size(), 0, done);
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    ::unlink(path_.c_str());
    throw FileError("Cannot write file", path_, err);
  }
  SyncFolderOf(path_);
  ::close(fd_);
  fd_ = fd;
  size_ = end_ = static_cast<int64_t>(bytes.size());
  staleTo_ = 0;
  TopUp();
}

std::string THarvestJournal::StartLine() const {
  const int64_t size = SizeOf(logPath_);
  return (size < 0 ? std::string(KSinceCreation) : std::string(KSinceByte) + std::to_string(size)) + "\r\n";
}

void THarvestJournal::Add(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  // What an emptying could not clear would read as lines after these.
  if (staleTo_ > end_) {
    if (const int err = ZeroRange(fd_, end_, staleTo_); err != 0) throw FileError("Cannot write to file", path_, err);
  }
  staleTo_ = 0;
  // One write: a kill leaves the lines whole or not at all, never a start
  // line without the lines it stands for.
  std::string bytes = end_ == 0 ? StartLine() : std::string();
  for (const std::string& line : lines) {
    const size_t at = bytes.size();
    bytes += line;
    // A NUL byte would end the journal's lines there.
    std::replace(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), '\0', ' ');
    bytes += "\r\n";
  }
  size_t done = 0;
  int err = PwriteAll(fd_, bytes.data(), bytes.size(), end_, done);
  if (err == 0 && ::fdatasync(fd_) != 0) err = errno;
  size_ = std::max(size_, end_ + static_cast<int64_t>(done));
  if (err != 0) {
    // Leave no part of them behind: the pane does not get them either.
    (void)ZeroRange(fd_, end_, end_ + static_cast<int64_t>(done));
    throw FileError("Cannot write to file", path_, err);
  }
  end_ += static_cast<int64_t>(bytes.size());
  held_ += static_cast<int>(lines.size());
  TopUp();
}

void THarvestJournal::Empty() {
  if (end_ == 0) return;
  // A data log made by this flush must still be there after a power cut
  // once the lines that made it are gone from here.
  SyncFolderOf(logPath_);
  // A start that emptied the file under another handle leaves nothing here.
  struct stat st;
  if (::fstat(fd_, &st) == 0 && st.st_size == 0) {
    size_ = 0;
  } else if (const int err = EmptyInPlace(fd_, std::min(end_, size_), staleTo_); err != 0) {
    if (staleTo_ == 0) throw FileError("Cannot empty file", path_, err);
  }
  end_ = 0;
  held_ = 0;
  // A journal grown far past its room while the disk was full keeps the
  // room and gives back what lies beyond it.
  if (size_ > 2 * KJournalReserveBytes && ::ftruncate(fd_, KJournalReserveBytes) == 0) size_ = KJournalReserveBytes;
  TopUp();
}

void THarvestJournal::Replace(const std::vector<std::string>& lines) {
  std::string bytes;
  if (!lines.empty()) {
    bytes = StartLine();
    for (const auto& l : lines) bytes += l + "\r\n";
    std::replace(bytes.begin(), bytes.end(), '\0', ' ');
  }
  const int64_t end = static_cast<int64_t>(bytes.size());
  // Through a new file renamed over the old one, so a kill leaves the old
  // lines or the new ones; the handle then follows the new file. The rename
  // replaces the name itself, never what a link there leads to. The new
  // file comes with its room, taken before the old file's is let go.
  try {
    WriteFileAtomically(path_, bytes + std::string(static_cast<size_t>(Room()), '\0'));
  } catch (const EInOutError&) {
    // A disk with no room for two: the lines matter more than the room.
    WriteFileAtomically(path_, bytes);
  }
  SyncFolderOf(path_);
  const int fd = OpenJournalFile(path_, O_RDWR);
  ::close(fd_);
  fd_ = fd;
  struct stat st;
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : end;
  end_ = end;
  staleTo_ = 0;
  held_ = static_cast<int>(lines.size());
  TopUp();
}

TJournalRecovery RecoverJournal(const std::string& logPath) {
  TJournalRecovery r;
  const std::string path = logPath + KJournalSuffix;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0)) return r;
  std::vector<std::string> lines;
  bool logDone = false;  // every line is in the log; only the journal is left to empty
  int fd = -1;
  size_t contentEnd = 0;
  bool padded = false;  // lines followed by room: emptied in place
  try {
    fd = OpenJournalFile(path, O_RDWR);
    const std::string bytes = ReadFd(fd, path);
    contentEnd = ContentEnd(bytes);
    padded = contentEnd < bytes.size();
    lines = WholeLines(bytes.substr(0, contentEnd));
    if (lines.empty() && padded) {
      // Nothing but room: it stays the journal's.
      ::close(fd);
      return r;
    }
    // Where the data log stood when the lines began: a byte, its creation,
    // or not known (a journal that lost its first line).
    int64_t since = -2;
    if (!lines.empty() && lines.front() == KSinceCreation) {
      since = -1;
    } else if (!lines.empty() && lines.front().rfind(KSinceByte, 0) == 0) {
      const std::string digits = lines.front().substr(KSinceByte.size());
      if (!digits.empty() && digits.size() < 19 && digits.find_first_not_of("0123456789") == std::string::npos)
        since = std::stoll(digits);
    }
    if (since != -2) lines.erase(lines.begin());
    r.pending = static_cast<int>(lines.size());

    // What the flush that started then had to write, as the file would hold
    // it: the preamble if it had to make the file, then each line that is
    // not empty. `owner` ties each piece to its journal line (-1: preamble).
    const size_t slash = logPath.rfind('/');
    const std::string logName = slash == std::string::npos ? logPath : logPath.substr(slash + 1);
    std::vector<std::string> pieces;
    std::vector<int> owner;
    if (since == -1)
      for (const auto& p : DataLogPreamble(logName)) {
        pieces.push_back(p);
        owner.push_back(-1);
      }
    const size_t preambleCount = pieces.size();
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string text = DataLogText(lines[i]);
      if (text.empty()) continue;
      pieces.push_back(std::move(text));
      owner.push_back(static_cast<int>(i));
    }

    // How many pieces the log holds already. Only what stands in the log
    // from where the lines began counts, and only as long as it is exactly
    // the pieces in order.
    size_t done = preambleCount;
    const int64_t size = SizeOf(logPath);
    const int64_t from = std::max<int64_t>(since, 0);
    if (size < 0) {
      r.createdLog = true;
    } else if (since != -2 && size >= from) {
      const std::string written = ReadFrom(logPath, from);
      size_t at = 0, whole = 0;  // bytes and pieces matched whole
      bool prefix = true;
      while (whole < pieces.size() && at < written.size()) {
        const std::string piece = pieces[whole] + "\r\n";
        const size_t n = std::min(piece.size(), written.size() - at);
        if (written.compare(at, n, piece, 0, n) != 0) {
          prefix = false;
          break;
        }
        if (n < piece.size()) break;
        at += n;
        ++whole;
      }
      if (prefix && whole < pieces.size() && at < written.size()) {
        // Half a piece at the end is where a kill or a power cut stopped a
        // write: it goes, and the piece is written whole.
        if (::truncate(logPath.c_str(), static_cast<off_t>(from + static_cast<int64_t>(at))) != 0)
          throw FileError("Cannot cut file", logPath, errno);
      }
      // Every piece there means the crash fell between syncing the log and
      // emptying the journal; whatever follows them is not ours to judge.
      if (prefix) done = whole;
    }

    size_t next = done;
    try {
      if (r.createdLog) {
        TTextFile::CreateNew(logPath, DataLogPreamble(logName));
        SyncFolderOf(logPath);
      }
      if (next < pieces.size()) {
        TTextFile log;
        log.OpenForAppend(logPath);
        for (; next < pieces.size(); ++next) {
          log.WriteLine(pieces[next]);
          if (owner[next] >= 0) ++r.recovered;
        }
        log.Close();
      }
    } catch (const std::exception& e) {
      r.error = e.what();
      // The journal lines whose pieces did not reach the log, with any empty
      // lines among them, in order.
      size_t firstLeft = lines.size();
      for (size_t k = next; k < pieces.size(); ++k)
        if (owner[k] >= 0) {
          firstLeft = static_cast<size_t>(owner[k]);
          break;
        }
      r.unwritten.assign(lines.begin() + static_cast<std::ptrdiff_t>(firstLeft), lines.end());
      ::close(fd);
      return r;
    }
    logDone = true;
    // A journal with its room keeps it; one without (as an older run left
    // it) is emptied whole.
    int64_t stale = 0;
    if (padded) {
      if (const int err = EmptyInPlace(fd, static_cast<int64_t>(contentEnd), stale); err != 0)
        throw FileError("Cannot empty file", path, err);
    } else if (::ftruncate(fd, 0) != 0 || ::fsync(fd) != 0) {
      throw FileError("Cannot empty file", path, errno);
    }
    ::close(fd);
    fd = -1;
  } catch (const std::exception& e) {
    if (fd >= 0) ::close(fd);
    r.refused = dynamic_cast<const EJournalRefused*>(&e) != nullptr;
    // Failed before writing (the journal or the log could not be read): all
    // of it is still due.
    r.error = e.what();
    if (!logDone) {
      r.unwritten = lines;
      r.recovered = 0;
    }
  }
  return r;
}

}  // namespace tavlo
