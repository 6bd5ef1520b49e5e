#pragma once
// Whole-file operations on 8-bit files; every failure throws EInOutError
// naming the file and the system's reason.
#include <string>

namespace tavlo {

bool FileExists(const std::string& path);

// The file's bytes exactly as stored.
std::string ReadFileBytes(const std::string& path);

// Whether a write waits until the bytes are on the disk.
enum class TFileSync { Synced, Unsynced };

// Replaces the file with these bytes by writing a new file beside it, syncing
// it (unless told not to) and renaming it over the old one: readers see the
// old or the new content, never half of it. Unsynced, a power cut can still
// leave the file empty or old.
void WriteFileAtomically(const std::string& path, const std::string& bytes,
                         TFileSync sync = TFileSync::Synced);

}  // namespace tavlo
