#pragma once
// Whole-file operations on 8-bit files; every failure throws EInOutError
// naming the file and the system's reason.
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavlo {

bool FileExists(const std::string& path);

// Writes all of `bytes` to an open descriptor, going on after a signal;
// returns 0 or the system's reason it stopped. `done` tells how far it got
// either way.
int WriteAllToFd(int fd, const std::string& bytes, size_t& done);

// Opens a file that only this program writes, in a folder others may write
// to as well (the error log, the lock, the page copy, run as root by a
// service), so that nothing is ever written through it to another file: a
// link at the name is not followed (not even one that leads nowhere, at
// whose end O_CREAT would make a file), and what the name holds must be a
// plain file with no second name elsewhere. A setuid, setgid or execute bit
// on it is taken away before anything is written. `flags` as for open(2)
// (O_NOFOLLOW and O_CLOEXEC are added); a file it makes gets `mode` less
// the umask. Opening never waits on a pipe put at the name. Returns the
// descriptor; throws EInOutError naming the file and what stands there.
int OpenOwnFile(const std::string& path, int flags, mode_t mode = 0644);

// The file's bytes exactly as stored. A pipe nobody writes to reads as empty.
std::string ReadFileBytes(const std::string& path);

// Whether a write waits until the bytes are on the disk.
enum class TFileSync { Synced, Unsynced };

// Replaces the file with these bytes by writing a new file beside it, syncing
// it (unless told not to) and putting it in the old one's place: readers see the
// old or the new content, never half of it. Unsynced, a power cut can still
// leave the file empty or old. The new file keeps the old one's read and
// write bits (a setuid, setgid or execute bit is not carried over). A link
// at the name is replaced, not followed.
void WriteFileAtomically(const std::string& path, const std::string& bytes,
                         TFileSync sync = TFileSync::Synced);

// The file that a write meant for `path` replaces: `path` itself or, when
// that is a symbolic link this user made (settings kept with other dotfiles
// in a repository), the file it leads to, through any chain of such links,
// so that the link stays and its file gets the bytes. A link someone else
// made is not followed (run as root, it could lead anywhere): the write
// then replaces the link itself.
std::string FileBehindOwnLinks(const std::string& path);

// The suffix of the file RewriteFileKeepingOld keeps beside the one it writes.
inline constexpr const char* KOldFileSuffix = ".old";

// Replaces a file that is written again every few seconds (the page copy)
// without making a new file each time: the bytes go into the copy replaced
// last time (path + ".old"), which then trades names with the present file.
// Readers see the old or the new content whole, never half of it, and one
// who has the file open reads it whole until the write after next. Not
// synced: a power cut can leave the file empty or old. Afterwards path +
// ".old" holds the content replaced; a write that fails leaves the file as it
// was and no ".old". Throws EInOutError.
//
// Only plain files of the program's own (this user's, one name) are written
// into or kept: a link, a second name of another file or someone else's
// file at either name is taken away, never written through, and its mode is
// not taken over. The file keeps the read and write bits of the program's
// own file it replaces; a new one gets 0666 less the umask. No setuid,
// setgid or execute bit ever comes with the bytes.
void RewriteFileKeepingOld(const std::string& path, const std::string& bytes);

// Tells whether a file or folder may have lost its name (removed, renamed,
// replaced, its link count changed) without a look at the disk each time:
// the kernel's notifications (inotify) on the things themselves, read
// without waiting. Writing into them tells nothing. Where it cannot watch
// every path it was given, it says "may have" every time, so that callers
// fall back to looking.
class TNameWatch {
public:
  TNameWatch() = default;
  ~TNameWatch();
  TNameWatch(const TNameWatch&) = delete;
  TNameWatch& operator=(const TNameWatch&) = delete;

  // Watches these from now on, instead of whatever it watched before.
  // Returns whether it watches all of them.
  bool Watch(const std::vector<std::string>& paths);
  // Whether any of them may have changed since Watch; once true, true until
  // the next Watch.
  bool MayHaveChanged();

private:
  int fd_ = -1;
  bool changed_ = true;
};

}  // namespace tavlo
