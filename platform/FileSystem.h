#pragma once
// Whole-file operations on 8-bit files; every failure throws EInOutError
// naming the file and the system's reason.
#include <string>

namespace tavlo {

bool FileExists(const std::string& path);

// The file's bytes exactly as stored.
std::string ReadFileBytes(const std::string& path);

// Replaces the file with these bytes by writing a new file beside it, syncing
// it and renaming it over the old one: readers see the old or the new
// content, never half of it.
void WriteFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace tavlo
