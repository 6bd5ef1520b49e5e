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

}  // namespace tavlo
