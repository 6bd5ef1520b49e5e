#include "platform/Memo.h"

#include <QTextBlock>
#include <QTextCursor>
#include <stdexcept>

#include "platform/Controls.h"
#include "platform/FileSystem.h"

namespace tavlo {

namespace {
// Resets the flag even when the widget throws.
struct Updating {
  explicit Updating(bool& f) : flag(f) { flag = true; }
  ~Updating() { flag = false; }
  bool& flag;
};
// One list line is one line on screen: a CR or LF inside a line would split
// it there and put the screen out of step with the list.
QString ToScreen(const std::string& line) {
  QString q = ToQ(line);
  if (line.find_first_of("\r\n") != std::string::npos) {
    q.replace(QChar('\r'), QChar(' '));
    q.replace(QChar('\n'), QChar(' '));
  }
  return q;
}
}  // namespace

TMemo::TMemo(QWidget* parent, const char* name) : QPlainTextEdit(parent) {
  setObjectName(name);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Tab moves on to the next control, as in every other box of the window.
  setTabChangesFocus(true);
  Add(name);
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    if (!updating_) TakeUserEdit();
  });
}

const std::string& TMemo::Get(int index) const {
  if (index < 0 || index >= Count())
    throw std::out_of_range("List index (" + std::to_string(index) + ") out of bounds");
  return lines_[static_cast<size_t>(index)];
}

void TMemo::Add(const std::string& line) {
  Updating u(updating_);
  // The document always holds one block even when empty: the first line
  // fills it, later lines append blocks.
  if (lines_.empty()) {
    setPlainText(ToScreen(line));
  } else {
    QTextCursor c(document());
    c.movePosition(QTextCursor::End);
    c.insertBlock();
    c.insertText(ToScreen(line));
  }
  lines_.push_back(line);
  while (maxLines_ > 0 && Count() > maxLines_) Delete(0);
}

void TMemo::Delete(int index) {
  Get(index);
  Updating u(updating_);
  lines_.erase(lines_.begin() + index);
  if (lines_.empty()) {
    clear();
    return;
  }
  QTextBlock block = document()->findBlockByNumber(index);
  QTextCursor c(block);
  c.select(QTextCursor::BlockUnderCursor);
  if (index == 0) {
    // BlockUnderCursor of the first block leaves its separator behind.
    c.movePosition(QTextCursor::StartOfBlock);
    c.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
  }
  c.removeSelectedText();
}

void TMemo::Clear() {
  Updating u(updating_);
  lines_.clear();
  clear();
}

std::vector<std::string> TMemo::SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      out.emplace_back(text, start, i - start);
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) out.emplace_back(text, start, text.size() - start);
  return out;
}

void TMemo::LoadFromFile(const std::string& path) {
  std::vector<std::string> lines = SplitLines(ReadFileBytes(path));
  lines_ = std::move(lines);
  ShowAll();
}

void TMemo::SaveToFile(const std::string& path) const {
  std::string bytes;
  for (const auto& l : lines_) bytes += l + "\r\n";
  WriteFileAtomically(path, bytes);
}

void TMemo::ShowAll() {
  Updating u(updating_);
  QString all;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i) all += QChar('\n');
    all += ToScreen(lines_[i]);
  }
  setPlainText(all);
}

void TMemo::TakeUserEdit() {
  std::vector<std::string> lines;
  if (!document()->isEmpty()) {
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) lines.push_back(FromQ(b.text()));
  }
  lines_ = std::move(lines);
}

}  // namespace tavlo
