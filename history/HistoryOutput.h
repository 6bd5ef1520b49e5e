#pragma once
// The files tavlo-history writes: never the log it reads, never half written.
//
// An output is written to a temporary file in its folder, synced and renamed
// over the target, so the target holds its old bytes or all the new ones; on
// any failure the temporary is removed and the target is untouched. A target
// that is a link is written through: the file it names is replaced, the link
// stays. A target that is no regular file (a terminal, a pipe, /dev/null) is
// written directly, as there is nothing to rename over.
//
// Every failure comes back as one line of text, the system's reason.
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavlo {

class THistoryOutput {
public:
  THistoryOutput() = default;
  THistoryOutput(const THistoryOutput&) = delete;
  THistoryOutput& operator=(const THistoryOutput&) = delete;
  ~THistoryOutput();  // an output that was never committed is removed

  // Opens the temporary file for the target. Returns the empty text or why not.
  std::string Begin(const std::string& target);
  // Writes of whole blocks from a block-aligned buffer go past the page
  // cache (O_DIRECT) where the file system allows it: an export of a year
  // writes a hundred megabytes, which then cost no copy, push nothing else
  // out of the cache and leave the sync at the end nothing to do. Any other
  // write goes through the cache as usual.
  static constexpr size_t kBlock = 4096;
  void PreferDirect();
  std::string Write(const char* data, size_t size);
  std::string Write(const std::string& bytes) { return Write(bytes.data(), bytes.size()); }
  // Syncs the temporary and renames it over the target.
  std::string Commit();

private:
  void Abandon();

  int fd_ = -1;
  bool direct_ = false;
  std::string target_, temp_;  // temp_ is empty when writing directly
};

// Whether an output would harm an input (a log) or another output: the empty text,
// or one line saying which names one file (the same device and inode after
// following links; a name that does not exist yet is compared by its
// folder's identity and its own name).
std::string CheckOutputs(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs);

}  // namespace tavlo
