#include "datalog/ErrorLog.h"
#include "platform/ShownText.h"

#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "platform/Errors.h"
#include "platform/TextFile.h"
#include "text/Visible.h"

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

std::string KindOfText(std::string_view text) {
  std::string kind;
  kind.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') ++i;
      kind += '#';
    } else if (c == '"') {
      // Up to the closing quote, or the end of a text cut short.
      const size_t close = text.find('"', i + 1);
      i = close == std::string_view::npos ? text.size() : close;
      kind += "\"\"";
    } else {
      kind += c;
    }
  }
  return kind;
}

TErrorLog::TErrorLog(std::string fileName, std::string oldFileName)
    : fileName_(std::move(fileName)), oldFileName_(std::move(oldFileName)) {}

void TErrorLog::Note(const std::string& what, const TDateTime& now, bool fetchFailure) {
  TNote note;
  note.text = what;
  note.fetchFailure = fetchFailure;
  Note(note, now);
}

void TErrorLog::Note(const TNote& note, const TDateTime& now) {
  const std::string text = VisibleText(note.text);
  const std::string kind = note.kind.empty() ? std::string(note.word) + ": " + KindOfText(text) : note.kind;
  const int64_t nowMs = now.toMSecsSinceEpoch();
  Settle(now, nowMs);
  for (TOpenKind& k : open_) {
    if (k.kind != kind) continue;
    ++k.repeats;
    k.last = text;
    k.lastMs = nowMs;
    k.lastAt = now;
    // Still going on after an hour: whoever watches hears of it again.
    if (nowMs - k.lineMs >= KErrLogResaySeconds * 1000) Summarise(k, now, nowMs);
    return;
  }
  // A device that fails now one way and now another (one that sends junk)
  // is one trouble of a few kinds, each collapsing on its own; only a good
  // fetch ends them.
  if (open_.size() >= kindsOpenMax_) {
    size_t quietest = 0;
    for (size_t i = 1; i < open_.size(); ++i)
      if (open_[i].lastMs < open_[quietest].lastMs) quietest = i;
    Close(quietest, now);
  }
  TOpenKind k;
  k.kind = kind;
  k.first = k.last = text;
  k.word = note.word;
  k.fetchFailure = note.fetchFailure;
  k.lineMs = k.lastMs = nowMs;
  k.lastAt = now;
  open_.push_back(std::move(k));
  Add(kind, note.word, text, now);
}

bool TErrorLog::IsOpen(const std::string& kind) const {
  for (const TOpenKind& k : open_)
    if (k.kind == kind) return true;
  return false;
}

void TErrorLog::Summarise(TOpenKind& k, const TDateTime& now, int64_t nowMs) {
  if (k.repeats == 0) return;
  std::string text = "same again " + std::to_string(k.repeats) + (k.repeats == 1 ? " time" : " times") + " until " +
                     Stamp(k.lastAt);
  // Which trouble it sums up, unless that is the line just above.
  if (k.last != k.first || lastLineKind_ != k.kind) text += ", the last: " + k.last;
  k.repeats = 0;
  k.lineMs = nowMs;
  Add(k.kind, k.word, text, now);
}

void TErrorLog::Close(size_t index, const TDateTime& now) {
  Summarise(open_[index], now, 0);  // its time no longer counts: it goes
  open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TErrorLog::EndKind(const std::string& kind, const TDateTime& now) {
  for (size_t i = 0; i < open_.size(); ++i)
    if (open_[i].kind == kind) return Close(i, now);
}

void TErrorLog::EndRepeat(const TDateTime& now) {
  while (!open_.empty()) Close(0, now);
}

void TErrorLog::EndFetchFailure(const TDateTime& now) {
  for (size_t i = open_.size(); i-- > 0;)
    if (open_[i].fetchFailure) Close(i, now);
}

bool TErrorLog::FetchFailureIsLast() const {
  for (const TOpenKind& k : open_)
    if (k.fetchFailure) return true;
  return false;
}

void TErrorLog::Settle(const TDateTime& now) {
  if (!open_.empty()) Settle(now, now.toMSecsSinceEpoch());
}

void TErrorLog::Settle(const TDateTime& now, int64_t nowMs) {
  for (size_t i = open_.size(); i-- > 0;)
    if (nowMs - open_[i].lastMs >= KErrLogResaySeconds * 1000) Close(i, now);
}

void TErrorLog::Add(const std::string& kind, const char* word, const std::string& text, const TDateTime& now) {
  const std::string line = Stamp(now) + " " + text;
  lastLineKind_ = kind;
  lines_.push_back(line);
  pending_.push_back(line);
  // Bounded, should the file stay unwritable for weeks.
  if (lines_.size() > static_cast<size_t>(KErrLogLinesKept)) lines_.pop_front();
  if (pending_.size() > static_cast<size_t>(KErrLogLinesKept)) pending_.pop_front();
  if (echo_) {
    std::string_view said = text;
    if (std::string_view(word) == "error" && said.starts_with("Error: ")) said.remove_prefix(7);
    // The journal keeps text as UTF-8 (8-bit text otherwise turns into a
    // blob there): the line as it is shown, not as its bytes.
    const std::string out =
        std::string("tavlo: ") + word + ": " + ShownText(said).toUtf8().toStdString() + "\n";
    std::fwrite(out.data(), 1, out.size(), echo_);
    std::fflush(echo_);
  }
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
