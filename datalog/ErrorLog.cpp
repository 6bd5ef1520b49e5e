#include "datalog/ErrorLog.h"
#include "platform/ShownText.h"

#include <sys/stat.h>

#include <cctype>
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

namespace {
// The quote pairs device text may stand in besides "...": typographic ones
// in UTF-8 and Latin-1, and '...' when it stands apart from the words
// around it (an apostrophe in "device's" opens nothing).
struct TQuote {
  std::string_view open, close;
};
constexpr TQuote KQuotes[] = {
    {"\xE2\x80\x9C", "\xE2\x80\x9D"},  // “ ”
    {"\xE2\x80\x98", "\xE2\x80\x99"},  // ‘ ’
    {"\xC2\xAB", "\xC2\xBB"},            // « » in UTF-8
    {"\xAB", "\xBB"},                      // « » in Latin-1
};
bool Letter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
}  // namespace

std::string KindOfText(std::string_view text) {
  std::string kind;
  kind.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    bool quoted = false;
    for (const TQuote& q : KQuotes) {
      if (text.substr(i, q.open.size()) != q.open) continue;
      const size_t close = text.find(q.close, i + q.open.size());
      if (close == std::string_view::npos) continue;
      i = close + q.close.size() - 1;
      kind += "\"\"";
      quoted = true;
      break;
    }
    if (quoted) continue;
    if (c == '\'' && (i == 0 || !Letter(text[i - 1]))) {
      size_t close = text.find('\'', i + 1);
      while (close != std::string_view::npos && close + 1 < text.size() && Letter(text[close + 1]))
        close = text.find('\'', close + 1);
      if (close != std::string_view::npos) {
        i = close;
        kind += "\"\"";
        continue;
      }
    }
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
  if (note.fetchFailure) {
    if (failures_ == 0) firstFailureAt_ = now;
    ++failures_;
    lastFailureAt_ = now;
    goodSinceMs_ = -1;
  }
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
  // Whether the device answers again is not known at a close.
  failures_ = 0;
  goodSinceMs_ = -1;
}

void TErrorLog::EndFetchFailure(const TDateTime& now) {
  if (failures_ == 0) return;
  const int64_t nowMs = now.toMSecsSinceEpoch();
  if (goodSinceMs_ < 0) goodSinceMs_ = nowMs;
  SettleFetchFailures(now, nowMs);
}

bool TErrorLog::FetchFailureIsLast() const { return failures_ > 0 && goodSinceMs_ < 0; }

void TErrorLog::Settle(const TDateTime& now) {
  if (HasOpenKinds()) Settle(now, now.toMSecsSinceEpoch());
}

void TErrorLog::Settle(const TDateTime& now, int64_t nowMs) {
  SettleFetchFailures(now, nowMs);
  for (size_t i = open_.size(); i-- > 0;)
    if (nowMs - open_[i].lastMs >= KErrLogResaySeconds * 1000) Close(i, now);
}

// A device that fails now and then is one trouble until it has answered
// for a while: a single good fetch between failures ends nothing.
void TErrorLog::SettleFetchFailures(const TDateTime& now, int64_t nowMs) {
  if (failures_ == 0 || goodSinceMs_ < 0 || nowMs - goodSinceMs_ < KErrLogAnswersAgainSeconds * 1000) return;
  for (size_t i = open_.size(); i-- > 0;)
    if (open_[i].fetchFailure) Close(i, now);
  const std::string text = "The device answers again: no failed fetch for " +
                           std::to_string(KErrLogAnswersAgainSeconds / 60) + " min; " + std::to_string(failures_) +
                           (failures_ == 1 ? " fetch" : " fetches") + " failed from " + Stamp(firstFailureAt_) +
                           " to " + Stamp(lastFailureAt_);
  failures_ = 0;
  goodSinceMs_ = -1;
  Add("notice: answers again", "notice", text, now);
}

void TErrorLog::Add(const std::string& kind, const char* word, const std::string& text, const TDateTime& now) {
  const std::string line = Stamp(now) + " " + text;
  lastLineKind_ = kind;
  lines_.push_back(line);
  // The file is text for people, in UTF-8 like the rest: device text that is
  // no UTF-8 is taken as the Latin-1 it then is.
  pending_.push_back(IsUtf8(line) ? line : ShownText(line).toUtf8().toStdString());
  // Bounded, should the file stay unwritable for weeks.
  if (lines_.size() > static_cast<size_t>(KErrLogLinesKept)) lines_.pop_front();
  if (pending_.size() > static_cast<size_t>(KErrLogLinesKept)) pending_.pop_front();
  if (echo_) {
    std::string_view said = text;
    if (std::string_view(word) == "error" && said.starts_with("Error: ")) said.remove_prefix(7);
    if (std::string_view(word) == "alert" && said.starts_with("Alert: ")) said.remove_prefix(7);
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
