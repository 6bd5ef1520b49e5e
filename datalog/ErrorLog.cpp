#include "datalog/ErrorLog.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "platform/Errors.h"
#include "platform/TextFile.h"

namespace tavlo {

namespace {
std::string Stamp(const TDateTime& t) { return t.toString("yyyy-MM-dd HH:mm:ss").toStdString(); }

// Anything of that name counts, a folder or a link too (even one that leads
// nowhere): opening it then fails with the reason, which is what gets said.
bool Exists(const std::string& path, off_t* size = nullptr) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (size) *size = st.st_size;
  return true;
}
}  // namespace

TErrorLog::TErrorLog(std::string fileName, std::string oldFileName)
    : fileName_(std::move(fileName)), oldFileName_(std::move(oldFileName)) {}

void TErrorLog::Note(const std::string& what, const TDateTime& now, bool fetchFailure) {
  if (!last_.empty() && what == last_) {
    ++repeats_;
    lastRepeat_ = now;
    return;
  }
  EndRepeat(now);
  last_ = what;
  lastIsFetchFailure_ = fetchFailure;
  Add(Stamp(now) + " " + what);
}

void TErrorLog::EndRepeat(const TDateTime& now) {
  const int64_t repeats = repeats_;
  last_.clear();
  lastIsFetchFailure_ = false;
  repeats_ = 0;
  // The summary is not a note that repeats.
  if (repeats > 0)
    Add(Stamp(now) + " same again " + std::to_string(repeats) + (repeats == 1 ? " time" : " times") +
        " until " + Stamp(lastRepeat_));
}

void TErrorLog::EndFetchFailure(const TDateTime& now) {
  if (lastIsFetchFailure_) EndRepeat(now);
}

void TErrorLog::Add(const std::string& line) {
  lines_.push_back(line);
  pending_.push_back(line);
  // Bounded, should the file stay unwritable for weeks.
  if (lines_.size() > static_cast<size_t>(KErrLogLinesKept)) lines_.pop_front();
  if (pending_.size() > static_cast<size_t>(KErrLogLinesKept)) pending_.pop_front();
  if (OnLine) OnLine(line);
}

// The same durable writes as the data log: each line goes straight to the
// system and the close syncs.
std::string TErrorLog::WriteToFile() {
  if (pending_.empty()) return std::string();
  try {
    off_t size = 0;
    if (Exists(fileName_, &size) && static_cast<size_t>(size) >= KErrLogMaxBytes) {
      if (std::rename(fileName_.c_str(), oldFileName_.c_str()) != 0)
        throw FileError("Cannot rename", fileName_, errno);
    }
    if (!Exists(fileName_)) {
      TTextFile::CreateNew(fileName_, std::vector<std::string>(pending_.begin(), pending_.end()));
      pending_.clear();
    } else {
      TTextFile file;
      file.OpenOwnForAppend(fileName_);
      try {
        while (!pending_.empty()) {
          file.WriteLine(pending_.front());
          pending_.pop_front();
        }
      } catch (...) {
        try {
          file.Close();
        } catch (...) {
        }
        throw;
      }
      file.Close();
    }
    return std::string();
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace tavlo
