#pragma once
// Whole-file operations on 8-bit files; every failure throws EInOutError
// naming the file and the system's reason.
#include <cstddef>
#include <string>

namespace tavlo {

bool FileExists(const std::string& path);

// Writes all of `bytes` to an open descriptor, going on after a signal;
// returns 0 or the system's reason it stopped. `done` tells how far it got
// either way.
int WriteAllToFd(int fd, const std::string& bytes, size_t& done);

// The file's bytes exactly as stored.
std::string ReadFileBytes(const std::string& path);

// Whether a write waits until the bytes are on the disk.
enum class TFileSync { Synced, Unsynced };

// Replaces the file with these bytes by writing a new file beside it, syncing
// it (unless told not to) and putting it in the old one's place: readers see the
// old or the new content, never half of it. Unsynced, a power cut can still
// leave the file empty or old.
void WriteFileAtomically(const std::string& path, const std::string& bytes,
                         TFileSync sync = TFileSync::Synced);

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
void RewriteFileKeepingOld(const std::string& path, const std::string& bytes);

}  // namespace tavlo
