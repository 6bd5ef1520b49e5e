#include "platform/Memo.h"
#include "platform/ShownText.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetrics>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "platform/Controls.h"
#include "platform/FileSystem.h"
#include "platform/RunMode.h"
#include "platform/ScrollBar.h"
#include "text/Visible.h"

namespace tavlo {

namespace {
// Marks the program's own changes, so they are not taken for typing, and
// keeps them off the undo stack: a pane that gains lines every few seconds
// would otherwise keep every line it ever had there, and an undo could take
// away lines the program put in. Typing between two changes stays undoable.
// Resets both even when the widget throws.
struct Updating {
  Updating(bool& f, QTextDocument* d) : flag(f), doc(d) {
    flag = true;
    doc->setUndoRedoEnabled(false);
  }
  ~Updating() {
    doc->setUndoRedoEnabled(true);
    flag = false;
  }
  bool& flag;
  QTextDocument* doc;
};
// One list line is one line on screen: a CR or LF inside a line would split
// it there and put the screen out of step with the list. Those and the
// other control characters a page can carry (an escape sequence meant for
// a terminal) are shown as visible escapes ("\r", "\x1b"); the list keeps
// the bytes. A long line shows only its start.
QString ToScreen(const std::string& line) {
  const std::string_view shown(line.data(), std::min(line.size(), static_cast<size_t>(KMemoShownLineMax)));
  if (!HasHiddenControl(shown)) return ShownText(shown);
  return ShownText(VisibleText(shown));
}
}  // namespace

TMemo::TMemo(QWidget* parent, const char* name) : QPlainTextEdit(parent) {
  setObjectName(name);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Every line added changes a bar's range; most of those changes show
  // nothing new.
  UseQuietScrollBars(this);
  // Tab moves on to the next control, as in every other box of the window.
  setTabChangesFocus(true);
  KeepTextUnshaped();
  Add(name);
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    if (!updating_) TakeUserEdit();
  });
}

// Every line added is laid out at once, and passing a line through the
// shaping engine costs far more than the rest of the layout. Shaping only
// adds kerning and ligatures to the scripts a device page is written in;
// scripts that need it are still shaped.
void TMemo::KeepTextUnshaped() {
  if (font().styleStrategy() & QFont::PreferNoShaping) return;
  QFont f = font();
  f.setStyleStrategy(QFont::StyleStrategy(f.styleStrategy() | QFont::PreferNoShaping));
  setFont(f);
}

// A font set later (the harvest pane's fixed pitch) would bring shaping back.
void TMemo::changeEvent(QEvent* event) {
  QPlainTextEdit::changeEvent(event);
  if (event->type() == QEvent::FontChange) KeepTextUnshaped();
}

const std::string& TMemo::Get(int index) const {
  if (index < 0 || index >= Count())
    throw std::out_of_range("List index (" + std::to_string(index) + ") out of bounds");
  return lines_[head_ + static_cast<size_t>(index)];
}

void TMemo::Add(const std::string& line) {
  if (OnAdding) OnAdding(line);
  if (!Headless()) ShowAdded(ToScreen(line), false);
  lines_.push_back(line);
  bytes_ += line.size();
  DropOverCap();
}

// A line added on its own is laid out by the widget at once, in view or not,
// and so is the line before it, whose end it moves: most of what adding a
// line costs. Lines added together are laid out when they come into view,
// and the line before them once. A cycle adds several lines to a pane.
void TMemo::AddLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  if (lines.size() == 1) return Add(lines.front());
  if (OnAdding)
    for (const std::string& line : lines) OnAdding(line);
  if (!Headless()) {
    // A line end between two lines makes the next block, as inserting a
    // block would; ToScreen leaves none inside a line.
    QString text;
    for (const std::string& line : lines) {
      if (&line != &lines.front()) text += QChar('\n');
      text += ToScreen(line);
    }
    ShowAdded(text, true);
  }
  for (const std::string& line : lines) {
    lines_.push_back(line);
    bytes_ += line.size();
  }
  DropOverCap();
}

void TMemo::DropOverCap() {
  while (Count() > 1 && ((maxLines_ > 0 && Count() > maxLines_) || (maxBytes_ > 0 && bytes_ > maxBytes_)))
    DropOldest();
}

// Headless, nobody sees a pane: its lines are kept, and nothing is laid out.
// `text` is one line for the screen, or several joined by line ends.
void TMemo::ShowAdded(const QString& text, bool severalLines) {
  Updating u(updating_, document());
  const int firstNew = Count() == 0 ? 0 : document()->blockCount();
  // One edit block: the layout hears of the change once. Inside it the cursor
  // goes by position; moving it by block or to the end, or letting it find
  // its x after the text goes in, would lay out (and measure every glyph of)
  // a line the widget lays out again anyway.
  QTextCursor c(document());
  {
    // Told of several new lines at once, the layout asks for the whole pane
    // to be painted again, every time, whether the lines can be seen or not.
    // It is told nothing; the bars hear of the new size below, and the rows
    // the lines take are painted when they are in view.
    std::optional<QSignalBlocker> quiet;
    if (severalLines) quiet.emplace(document()->documentLayout());
    c.beginEditBlock();
    if (Count() == 0) {
      // With no lines the document is its one empty block, which the first
      // line fills.
      c.setPosition(0);
      c.setPosition(EndOfText(), QTextCursor::KeepAnchor);
    } else {
      c.setPosition(EndOfText());
      c.insertBlock();
    }
    c.insertText(text);
    c.endEditBlock();
  }
  if (!severalLines) return;
  QAbstractTextDocumentLayout* layout = document()->documentLayout();
  emit layout->documentSizeChanged(layout->documentSize());
  // Every line is one row (nothing wraps), and no row is lower than the
  // font's: the rows in view are counted without measuring a line, and the
  // pane is painted again when the first new line may be among them.
  const QFontMetrics metrics(font());
  const int row = std::max(1, std::min(metrics.height(), metrics.lineSpacing()));
  if (firstNew - firstVisibleBlock().blockNumber() <= viewport()->height() / row + 1) viewport()->update();
}

// The first block goes with the line end after it. The cursor finds the
// block's end by position, so the cost does not depend on the line count.
void TMemo::DropOldest() {
  std::string& oldest = lines_[head_++];
  bytes_ -= oldest.size();
  std::string().swap(oldest);
  if (head_ >= 64 && head_ * 2 >= lines_.size()) Compact();
  if (Headless()) return;
  Updating u(updating_, document());
  const QTextBlock first = document()->firstBlock();
  QTextCursor c(document());
  c.beginEditBlock();
  c.setPosition(0);
  c.setPosition(first.next().isValid() ? first.next().position() : EndOfText(), QTextCursor::KeepAnchor);
  c.removeSelectedText();
  c.endEditBlock();
}

void TMemo::Delete(int index) {
  Get(index);
  Compact();
  bytes_ -= lines_[static_cast<size_t>(index)].size();
  lines_.erase(lines_.begin() + index);
  if (Headless()) return;
  Updating u(updating_, document());
  if (lines_.empty()) {
    clear();
    return;
  }
  // The line goes with one line end: the one after it, or for the last line
  // the one before it.
  const QTextBlock block = document()->findBlockByNumber(index);
  QTextCursor c(document());
  c.beginEditBlock();
  if (block.next().isValid()) {
    c.setPosition(block.position());
    c.setPosition(block.next().position(), QTextCursor::KeepAnchor);
  } else {
    c.setPosition(block.position() - 1);
    c.setPosition(EndOfText(), QTextCursor::KeepAnchor);
  }
  c.removeSelectedText();
  c.endEditBlock();
}

void TMemo::DeleteFirst(int count) {
  if (count <= 0) return;
  if (count == 1) return Delete(0);
  Get(count - 1);
  Compact();
  for (int i = 0; i < count; ++i) bytes_ -= lines_[static_cast<size_t>(i)].size();
  lines_.erase(lines_.begin(), lines_.begin() + count);
  if (Headless()) return;
  Updating u(updating_, document());
  if (lines_.empty()) {
    clear();
    return;
  }
  // The lines go with the line end after the last of them.
  QTextCursor c(document());
  c.beginEditBlock();
  c.setPosition(0);
  c.setPosition(document()->findBlockByNumber(count).position(), QTextCursor::KeepAnchor);
  c.removeSelectedText();
  c.endEditBlock();
}

void TMemo::Compact() const {
  if (head_ == 0) return;
  lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
}

int TMemo::EndOfText() const { return document()->characterCount() - 1; }

void TMemo::Clear() {
  lines_.clear();
  head_ = 0;
  bytes_ = 0;
  if (Headless()) return;
  Updating u(updating_, document());
  clear();
}

std::vector<std::string> TMemo::SplitLines(const std::string& text, size_t maxLines) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (maxLines > 0 && out.size() == maxLines) return out;
      out.emplace_back(text, start, i - start);
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size() && (maxLines == 0 || out.size() < maxLines))
    out.emplace_back(text, start, text.size() - start);
  return out;
}

void TMemo::LoadFromFile(const std::string& path) { LoadFromText(ReadFileBytes(path)); }

void TMemo::LoadFromText(const std::string& text) {
  std::vector<std::string> split = SplitLines(text, static_cast<size_t>(std::max(loadLineLimit_, 0)));
  Compact();
  std::vector<std::string> lines = std::move(split);
  lines_.swap(lines);
  bytes_ = 0;
  for (const auto& l : lines_) bytes_ += l.size();
  if (!Headless()) ShowInPlaceOf(lines);
}

void TMemo::SaveToFile(const std::string& path) const {
  Compact();
  std::string bytes;
  for (const auto& l : lines_) bytes += l + "\r\n";
  WriteFileAtomically(path, bytes);
}

// A page fetched again differs from the last one in a line or two, and every
// line handed to the widget is laid out anew: only the run of lines between
// the unchanged head and the unchanged tail goes to the widget. The lines
// left alone also keep the reader's place in the pane.
void TMemo::ShowInPlaceOf(const std::vector<std::string>& shown) {
  const size_t oldCount = shown.size(), newCount = lines_.size();
  size_t head = 0, tail = 0;
  while (head < oldCount && head < newCount && shown[head] == lines_[head]) ++head;
  while (tail < oldCount - head && tail < newCount - head &&
         shown[oldCount - 1 - tail] == lines_[newCount - 1 - tail])
    ++tail;
  if (head == oldCount && head == newCount) return;

  QString text;
  for (size_t i = head; i < newCount - tail; ++i) {
    if (i > head) text += QChar('\n');
    text += ToScreen(lines_[i]);
  }
  const auto block = [this](size_t i) { return document()->findBlockByNumber(static_cast<int>(i)); };
  const auto endOf = [](const QTextBlock& b) { return b.position() + b.length() - 1; };

  Updating u(updating_, document());
  QTextCursor c(document());
  c.beginEditBlock();
  if (oldCount == 0 || newCount == 0) {
    // An empty pane still has its one empty block; nothing is kept.
    c.setPosition(0);
    c.setPosition(EndOfText(), QTextCursor::KeepAnchor);
  } else if (head < oldCount - tail) {
    // Lines in place of lines; with none to put in, the run goes with the
    // line end that joins it to its neighbour.
    c.setPosition(block(head).position());
    if (head < newCount - tail)
      c.setPosition(endOf(block(oldCount - tail - 1)), QTextCursor::KeepAnchor);
    else if (tail > 0)
      c.setPosition(block(oldCount - tail).position(), QTextCursor::KeepAnchor);
    else {
      c.setPosition(endOf(block(head - 1)));
      c.setPosition(EndOfText(), QTextCursor::KeepAnchor);
    }
  } else if (tail > 0) {
    // New lines before the unchanged tail.
    c.setPosition(block(head).position());
    text += QChar('\n');
  } else {
    // New lines after the last.
    c.setPosition(EndOfText());
    text.prepend(QChar('\n'));
  }
  if (text.isEmpty())
    c.removeSelectedText();
  else
    c.insertText(text);
  c.endEditBlock();
}

// Only the run of lines the user changed is taken from the screen: the lines
// around it keep their bytes, which the screen may show cut or with blanks
// for line breaks.
void TMemo::TakeUserEdit() {
  Compact();
  std::vector<QString> screen;
  if (!document()->isEmpty())
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next()) screen.push_back(b.text());
  const size_t oldCount = lines_.size(), newCount = screen.size();
  size_t head = 0, tail = 0;
  while (head < oldCount && head < newCount && ToScreen(lines_[head]) == screen[head]) ++head;
  while (tail < oldCount - head && tail < newCount - head &&
         ToScreen(lines_[oldCount - 1 - tail]) == screen[newCount - 1 - tail])
    ++tail;
  std::vector<std::string> lines(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(head));
  for (size_t i = head; i < newCount - tail; ++i) lines.push_back(TypedText(screen[i]));
  lines.insert(lines.end(), lines_.end() - static_cast<std::ptrdiff_t>(tail), lines_.end());
  lines_.swap(lines);
  bytes_ = 0;
  for (const auto& l : lines_) bytes_ += l.size();
  if (OnUserEdit) OnUserEdit();
}

}  // namespace tavlo
