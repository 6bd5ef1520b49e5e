#include "platform/Memo.h"
#include "platform/ShownText.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QHash>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QGlyphRun>
#include <QPlainTextEdit>
#include <QRawFont>
#include <QScrollBar>
#include <QTextBlock>
#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "platform/FileSystem.h"
#include "platform/GlyphAtlas.h"
#include "platform/RunMode.h"
#include "platform/ScrollBar.h"
#include "text/Visible.h"

namespace tavlo {

namespace {
// One list line is one row on screen: a CR or LF inside a line would split
// it in the editor and put it out of step with the list. Those and the
// other control characters a page can carry (an escape sequence meant for
// a terminal) are shown as visible escapes ("\r", "\x1b"); the list keeps
// the bytes. A long line shows only its start.
QString ToScreen(const std::string& line) {
  const std::string_view shown(line.data(), std::min(line.size(), static_cast<size_t>(KMemoShownLineMax)));
  if (!HasHiddenControl(shown)) return ShownText(shown);
  return ShownText(VisibleText(shown));
}
}  // namespace

// The editor, over the pane while the user types: a plain text editor
// holding the pane's lines as they are shown. The program's changes while it
// is up reach it as small edits, so neither the user's place nor what they
// typed is disturbed.
class TMemoEditor : public QPlainTextEdit {
public:
  explicit TMemoEditor(TMemo* memo) : QPlainTextEdit(memo), memo_(memo) {
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setTabChangesFocus(true);
    setFrameStyle(memo->frameStyle());
    setFont(memo->font());
  }

  // Marks the program's own changes, so they are not taken for typing, and
  // keeps them off the undo stack: an undo could otherwise take away lines
  // the program put in. Typing between two changes stays undoable. Resets
  // both even when the widget throws.
  struct Updating {
    explicit Updating(TMemoEditor* e) : flag(e->memo_->updating_), doc(e->document()) {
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

  int EndOfText() const { return document()->characterCount() - 1; }

  void Fill(const std::vector<std::string>& lines) {
    Updating u(this);
    QString text;
    for (const std::string& line : lines) {
      if (&line != &lines.front()) text += QChar('\n');
      text += ToScreen(line);
    }
    setPlainText(text);
  }

  // `text` is one line, or several joined by line ends.
  void ShowAdded(const QString& text, bool wasEmpty) {
    Updating u(this);
    QTextCursor c(document());
    c.beginEditBlock();
    if (wasEmpty) {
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

  // The first `count` blocks, with the line end after the last of them.
  void DropFirst(int count, bool nowEmpty) {
    Updating u(this);
    if (nowEmpty) {
      clear();
      return;
    }
    QTextCursor c(document());
    c.beginEditBlock();
    c.setPosition(0);
    c.setPosition(document()->findBlockByNumber(count).position(), QTextCursor::KeepAnchor);
    c.removeSelectedText();
    c.endEditBlock();
  }

  // The line goes with one line end: the one after it, or for the last line
  // the one before it.
  void DeleteAt(int index, bool nowEmpty) {
    Updating u(this);
    if (nowEmpty) {
      clear();
      return;
    }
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

  void ClearAll() {
    Updating u(this);
    clear();
  }

  // The lines `lines[head, newCount - tail)` in place of the old count's run
  // between the same unchanged head and tail.
  void Replace(size_t oldCount, const std::vector<std::string>& lines, size_t head, size_t tail) {
    const size_t newCount = lines.size();
    QString text;
    for (size_t i = head; i < newCount - tail; ++i) {
      if (i > head) text += QChar('\n');
      text += ToScreen(lines[i]);
    }
    const auto block = [this](size_t i) { return document()->findBlockByNumber(static_cast<int>(i)); };
    const auto endOf = [](const QTextBlock& b) { return b.position() + b.length() - 1; };
    Updating u(this);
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

protected:
  // The editor goes when the focus moves to another control; a menu of its
  // own or another window taking the focus for a while keeps it.
  void focusOutEvent(QFocusEvent* e) override {
    QPlainTextEdit::focusOutEvent(e);
    if (e->reason() == Qt::PopupFocusReason || e->reason() == Qt::ActiveWindowFocusReason) return;
    QMetaObject::invokeMethod(memo_, [memo = memo_] { memo->EndEdit(); }, Qt::QueuedConnection);
  }

private:
  TMemo* memo_;
};

TMemo::TMemo(QWidget* parent, const char* name) : QAbstractScrollArea(parent) {
  setObjectName(name);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_InputMethodEnabled, true);
  viewport()->setCursor(Qt::IBeamCursor);
  // Every line added changes a bar's range; most of those changes show
  // nothing new.
  UseQuietScrollBars(this);
  KeepTextUnshaped();
  TakeFontMetrics();
  Add(name);
}

TMemo::~TMemo() = default;

// Drawing a row passes its text through the shaping engine, which costs far
// more than the rest of the drawing. Shaping only adds kerning and ligatures
// to the scripts a device page is written in; scripts that need it are still
// shaped.
void TMemo::KeepTextUnshaped() {
  if (font().styleStrategy() & QFont::PreferNoShaping) return;
  QFont f = font();
  f.setStyleStrategy(QFont::StyleStrategy(f.styleStrategy() | QFont::PreferNoShaping));
  setFont(f);
}

void TMemo::TakeFontMetrics() {
  const QFontMetrics metrics(font());
  rowHeight_ = std::max(1, metrics.lineSpacing());
  ascent_ = metrics.ascent();
  raw_ = QRawFont::fromFont(font());
  advanceKnown_.fill(false);
  wideAdvances_.clear();
  if (Headless()) return;
  std::fill(widths_.begin() + static_cast<std::ptrdiff_t>(head_), widths_.end(), -1);
  unmeasured_ = Count();
  widest_ = 0;
  widestCount_ = 0;
}

qreal TMemo::Advance(QChar c) const {
  const char16_t u = c.unicode();
  if (u < 256) {
    if (!advanceKnown_[u]) {
      advances_[u] = QFontMetricsF(font()).horizontalAdvance(c);
      advanceKnown_[u] = true;
    }
    return advances_[u];
  }
  auto it = wideAdvances_.find(u);
  if (it == wideAdvances_.end()) it = wideAdvances_.insert(u, QFontMetricsF(font()).horizontalAdvance(c));
  return *it;
}

// A tab goes on to the next stop, as the editor sets it.
qreal TMemo::XOf(const QString& shown, int col) const {
  qreal x = 0;
  const int n = std::min(col, static_cast<int>(shown.size()));
  for (int i = 0; i < n; ++i) {
    const QChar c = shown[i];
    x = c == u'\t' ? (std::floor(x / kTabStop) + 1) * kTabStop : x + Advance(c);
  }
  return x;
}

int TMemo::ColAt(const QString& shown, qreal x) const {
  qreal at = 0;
  for (int i = 0; i < shown.size(); ++i) {
    const QChar c = shown[i];
    const qreal next = c == u'\t' ? (std::floor(at / kTabStop) + 1) * kTabStop : at + Advance(c);
    if (x < (at + next) / 2) return i;
    at = next;
  }
  return static_cast<int>(shown.size());
}

int TMemo::MeasureLine(const std::string& line) const {
  const QString shown = ToScreen(line);
  return static_cast<int>(std::ceil(XOf(shown, static_cast<int>(shown.size()))));
}

void TMemo::NoteWidth(int width) {
  if (width > widest_) {
    widest_ = width;
    widestCount_ = 1;
  } else if (width == widest_) {
    ++widestCount_;
  }
}

void TMemo::ForgetWidth(int width) {
  if (width < 0) {
    --unmeasured_;
    return;
  }
  if (width != widest_ || --widestCount_ > 0) return;
  widest_ = 0;
  widestCount_ = 0;
  for (size_t i = head_; i < widths_.size(); ++i)
    if (widths_[i] >= 0) NoteWidth(widths_[i]);
}

// Lines added while the pane is out of sight are measured when it shows.
void TMemo::MeasurePending() {
  if (unmeasured_ <= 0 || !isVisible()) return;
  for (size_t i = head_; i < lines_.size(); ++i) {
    if (widths_[i] >= 0) continue;
    widths_[i] = MeasureLine(lines_[i]);
    NoteWidth(widths_[i]);
  }
  unmeasured_ = 0;
}

const std::string& TMemo::Get(int index) const {
  if (index < 0 || index >= Count())
    throw std::out_of_range("List index (" + std::to_string(index) + ") out of bounds");
  return lines_[head_ + static_cast<size_t>(index)];
}

void TMemo::Push(const std::string& line) {
  lines_.push_back(line);
  bytes_ += line.size();
  if (Headless() || !isVisible()) {
    widths_.push_back(-1);
    ++unmeasured_;
    return;
  }
  widths_.push_back(MeasureLine(line));
  NoteWidth(widths_.back());
}

void TMemo::Add(const std::string& line) {
  if (OnAdding) OnAdding(line);
  const bool wasAtEnd = AtEnd();
  const bool wasEmpty = Count() == 0;
  const int64_t from = base_ + Count();
  Push(line);
  if (editor_) editor_->ShowAdded(ToScreen(line), wasEmpty);
  const int64_t before = base_;
  DropOverCap();
  Dirty(from, base_ + Count());
  AfterChange(wasAtEnd, static_cast<int>(base_ - before));
}

void TMemo::AddLines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  if (lines.size() == 1) return Add(lines.front());
  if (OnAdding)
    for (const std::string& line : lines) OnAdding(line);
  const bool wasAtEnd = AtEnd();
  const bool wasEmpty = Count() == 0;
  const int64_t from = base_ + Count();
  for (const std::string& line : lines) Push(line);
  if (editor_) {
    QString text;
    for (const std::string& line : lines) {
      if (&line != &lines.front()) text += QChar('\n');
      text += ToScreen(line);
    }
    editor_->ShowAdded(text, wasEmpty);
  }
  const int64_t before = base_;
  DropOverCap();
  Dirty(from, base_ + Count());
  AfterChange(wasAtEnd, static_cast<int>(base_ - before));
}

void TMemo::DropOverCap() {
  while (Count() > 1 && ((maxLines_ > 0 && Count() > maxLines_) || (maxBytes_ > 0 && bytes_ > maxBytes_)))
    DropOldest();
}

// Dropping a line costs the same however many the pane holds: its slot is
// left until enough have gone to make moving the rest down cheap per line.
void TMemo::DropOldest() {
  std::string& oldest = lines_[head_];
  bytes_ -= oldest.size();
  std::string().swap(oldest);
  const int width = widths_[head_];
  widths_[head_] = -1;
  ++head_;
  ++base_;
  ForgetWidth(width);
  if (head_ >= 64 && head_ * 2 >= lines_.size()) Compact();
  if (editor_) editor_->DropFirst(1, Count() == 0);
}

void TMemo::Delete(int index) {
  Get(index);
  if (index == 0) {
    // The queue's end: the lines after it keep their places.
    DropOldest();
    AfterChange(false, 1);
    return;
  }
  Compact();
  const size_t i = static_cast<size_t>(index);
  bytes_ -= lines_[i].size();
  const int width = widths_[i];
  lines_.erase(lines_.begin() + index);
  widths_.erase(widths_.begin() + index);
  ForgetWidth(width);
  if (editor_) editor_->DeleteAt(index, Count() == 0);
  Dirty(base_ + index, INT64_MAX);
  AfterChange(false, 0);
}

void TMemo::DeleteFirst(int count) {
  if (count <= 0) return;
  if (count == 1) return Delete(0);
  Get(count - 1);
  Compact();
  std::vector<int> gone(widths_.begin(), widths_.begin() + count);
  for (int i = 0; i < count; ++i) bytes_ -= lines_[static_cast<size_t>(i)].size();
  lines_.erase(lines_.begin(), lines_.begin() + count);
  widths_.erase(widths_.begin(), widths_.begin() + count);
  base_ += count;
  for (int w : gone) ForgetWidth(w);
  if (editor_) editor_->DropFirst(count, Count() == 0);
  AfterChange(false, count);
}

void TMemo::Compact() const {
  if (head_ == 0) return;
  lines_.erase(lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(head_));
  widths_.erase(widths_.begin(), widths_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
}

void TMemo::Clear() {
  base_ += Count();
  lines_.clear();
  widths_.clear();
  head_ = 0;
  bytes_ = 0;
  widest_ = 0;
  widestCount_ = 0;
  unmeasured_ = 0;
  if (editor_) editor_->ClearAll();
  Dirty(base_, INT64_MAX);
  AfterChange(false, 0);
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

// A page fetched again differs from the last one in a line or two: only the
// run of lines between the unchanged head and the unchanged tail is measured
// and drawn again, and the lines left alone keep the reader's place.
void TMemo::LoadFromText(const std::string& text) {
  std::vector<std::string> lines = SplitLines(text, static_cast<size_t>(std::max(loadLineLimit_, 0)));
  Compact();
  const size_t oldCount = lines_.size(), newCount = lines.size();
  size_t head = 0, tail = 0;
  while (head < oldCount && head < newCount && lines_[head] == lines[head]) ++head;
  while (tail < oldCount - head && tail < newCount - head && lines_[oldCount - 1 - tail] == lines[newCount - 1 - tail])
    ++tail;
  if (head == oldCount && head == newCount) return;

  std::vector<int> widths(newCount, -1);
  std::copy_n(widths_.begin(), head, widths.begin());
  std::copy_n(widths_.end() - static_cast<std::ptrdiff_t>(tail), tail, widths.end() - static_cast<std::ptrdiff_t>(tail));
  lines_.swap(lines);
  widths_.swap(widths);
  bytes_ = 0;
  for (const auto& l : lines_) bytes_ += l.size();
  widest_ = 0;
  widestCount_ = 0;
  unmeasured_ = 0;
  for (int w : widths_) {
    if (w < 0)
      ++unmeasured_;
    else
      NoteWidth(w);
  }
  MeasurePending();
  if (editor_) editor_->Replace(oldCount, lines_, head, tail);
  Dirty(base_ + static_cast<int64_t>(head),
        oldCount == newCount ? base_ + static_cast<int64_t>(newCount - tail) : INT64_MAX);
  AfterChange(false, 0);
}

void TMemo::SaveToFile(const std::string& path) const {
  Compact();
  std::string bytes;
  for (const auto& l : lines_) bytes += l + "\r\n";
  WriteFileAtomically(path, bytes);
}

// ---- the view ----

int TMemo::FullRows() const { return std::max(1, (viewport()->height() - 2 * kMargin) / rowHeight_); }

int TMemo::FirstRow() const { return verticalScrollBar()->value(); }

QRect TMemo::RowsRect() const {
  const QRect v = viewport()->rect();
  return QRect(0, kMargin, v.width(), std::max(0, v.height() - kMargin));
}

bool TMemo::AtEnd() const {
  if (!followsEnd_ || Headless()) return false;
  return barsDue_ ? dueAtEnd_ : verticalScrollBar()->value() >= verticalScrollBar()->maximum();
}

// The bars hear of a burst of changes once, when it is over: a cycle adds
// several lines to a pane, and each change of a bar is worked out anew.
void TMemo::AfterChange(bool wasAtEnd, int dropped) {
  ClampPlaces();
  if (Headless()) return;
  if (!barsDue_) {
    barsDue_ = true;
    dueAtEnd_ = wasAtEnd;
    dueRow_ = verticalScrollBar()->value();
    dueDropped_ = 0;
  }
  dueDropped_ += dropped;
  if (isVisible() && !syncPosted_) {
    syncPosted_ = true;
    QMetaObject::invokeMethod(this, [this] { Sync(); }, Qt::QueuedConnection);
  }
}

// A pane out of sight leaves its bars alone until it is shown.
void TMemo::ApplyBars() {
  if (!barsDue_ || Headless() || !isVisible()) return;
  barsDue_ = false;
  MeasurePending();
  changing_ = true;
  QScrollBar* v = verticalScrollBar();
  QScrollBar* h = horizontalScrollBar();
  const int full = FullRows();
  v->setRange(0, std::max(0, Count() - full));
  v->setPageStep(full);
  v->setSingleStep(1);
  v->setValue(dueAtEnd_ ? v->maximum() : std::max(0, dueRow_ - dueDropped_));
  const int width = viewport()->width();
  h->setRange(0, std::max(0, widest_ + 2 * kMargin - width));
  h->setPageStep(std::max(1, width));
  h->setSingleStep(20);
  changing_ = false;
}

void TMemo::Dirty(int64_t from, int64_t to) {
  if (from >= to) return;
  dirtyFrom_ = std::min(dirtyFrom_, from);
  dirtyTo_ = std::max(dirtyTo_, to);
}

void TMemo::DirtyAll() { dirtyAll_ = true; }

void TMemo::Sync() {
  syncPosted_ = false;
  ApplyBars();
  const int64_t top = base_ + FirstRow();
  const int x = horizontalScrollBar()->value();
  const bool all = dirtyAll_;
  const int64_t from = dirtyFrom_, to = dirtyTo_;
  const int64_t delta = top - shownTop_;
  const bool moved = x != shownX_;
  shownTop_ = top;
  shownX_ = x;
  dirtyAll_ = false;
  dirtyFrom_ = INT64_MAX;
  dirtyTo_ = INT64_MIN;
  if (editor_ || !isVisible()) return;
  const int rowsInView = (viewport()->height() - kMargin) / rowHeight_ + 1;
  if (all || moved || std::llabs(delta) >= rowsInView) {
    viewport()->update();
    return;
  }
  // The rows still right move into their new places; the rows that scroll
  // in are painted by the scroll itself.
  if (delta != 0) viewport()->scroll(0, static_cast<int>(-delta) * rowHeight_, RowsRect());
  const int64_t first = std::max(from, top), last = std::min(to, top + rowsInView);
  if (first >= last) return;
  const int y = RowY(static_cast<int>(first - base_));
  const int bottom = to >= base_ + Count() ? viewport()->height() : RowY(static_cast<int>(last - base_));
  viewport()->update(QRect(0, y, viewport()->width(), bottom - y));
}

void TMemo::scrollContentsBy(int dx, int dy) {
  if (changing_) return;
  // Scrolled by the user: that is where the pane stays.
  if (barsDue_) {
    dueRow_ = verticalScrollBar()->value();
    dueDropped_ = 0;
    dueAtEnd_ = dueRow_ >= verticalScrollBar()->maximum();
  }
  // The user scrolled: what is on screen moves along.
  if (dy != 0) {
    viewport()->scroll(0, dy * rowHeight_, RowsRect());
    shownTop_ -= dy;
  }
  if (dx != 0) {
    viewport()->scroll(dx, 0);
    shownX_ -= dx;
  }
}

void TMemo::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  if (editor_) editor_->setGeometry(rect());
  DirtyAll();
  AfterChange(AtEnd(), 0);
}

void TMemo::showEvent(QShowEvent* e) {
  QAbstractScrollArea::showEvent(e);
  // Shown, the whole pane is painted afresh.
  MeasurePending();
  AfterChange(AtEnd(), 0);
  DirtyAll();
}

void TMemo::changeEvent(QEvent* e) {
  QAbstractScrollArea::changeEvent(e);
  if (e->type() == QEvent::FontChange) {
    // A font set later (the harvest pane's fixed pitch) would bring shaping
    // back.
    KeepTextUnshaped();
    TakeFontMetrics();
    if (editor_) editor_->setFont(font());
    DirtyAll();
    AfterChange(AtEnd(), 0);
  } else if (e->type() == QEvent::PaletteChange || e->type() == QEvent::StyleChange) {
    viewport()->update();
  }
}

void TMemo::DrawRow(QPainter& p, int line, int y) const {
  const QString shown = ToScreen(Get(line));
  const qreal x0 = kMargin - horizontalScrollBar()->value();
  const int64_t serial = base_ + line;
  const bool active = hasFocus();
  const QPalette::ColorGroup group = active ? QPalette::Active : QPalette::Inactive;
  const TPlace start = std::min(anchor_, caret_), end = std::max(anchor_, caret_);
  QRectF selected;
  if (HasSelection() && serial >= start.serial && serial <= end.serial) {
    const int c0 = serial == start.serial ? start.col : 0;
    const int c1 = serial == end.serial ? end.col : static_cast<int>(shown.size());
    qreal right = x0 + XOf(shown, c1);
    // A selection that goes on to the next line takes this one's line end.
    if (serial < end.serial) right += Advance(u' ');
    selected = QRectF(QPointF(x0 + XOf(shown, c0), y), QPointF(right, y + rowHeight_));
    p.fillRect(selected, palette().brush(group, QPalette::Highlight));
  }
  // The characters in sight, each at its place: a tab only moves the place on.
  const int width = viewport()->width();
  QString inSight;
  QList<QPointF> places;
  bool plain = raw_.isValid();
  {
    qreal x = 0;
    for (int i = 0; i < shown.size(); ++i) {
      const QChar c = shown[i];
      if (c == u'\t') {
        x = (std::floor(x / kTabStop) + 1) * kTabStop;
        continue;
      }
      const qreal next = x + Advance(c);
      if (x0 + next >= 0) {
        inSight += c;
        places.append(QPointF(x, 0));
        // Marks, and the scripts that join or reorder their letters, are
        // left to the shaping engine.
        if (c.unicode() >= 0x0300) plain = false;
      }
      x = next;
      if (x0 + x > width) break;
    }
  }
  // Plain letters the font has are drawn straight from their glyphs: a row
  // drawn through the shaping engine cost it several times over.
  QList<quint32> glyphs;
  if (plain && !inSight.isEmpty()) {
    glyphs = raw_.glyphIndexesForString(inSight);
    plain = glyphs.size() == inSight.size() && !glyphs.contains(0u);
  }
  QGlyphRun run;
  if (plain && !glyphs.isEmpty()) {
    run.setRawFont(raw_);
    run.setGlyphIndexes(glyphs);
    run.setPositions(places);
  }
  const auto draw = [&](bool fromPictures) {
    if (inSight.isEmpty()) return;
    if (plain) {
      // Rows of readings are set again and again from the same few letters.
      if (!fromPictures || !atlas_.Draw(p, QPointF(x0, y + ascent_), run)) p.drawGlyphRun(QPointF(x0, y + ascent_), run);
      return;
    }
    // Each character where the rows' geometry puts it, in runs between the
    // jumps a tab makes.
    int from = 0;
    for (int i = 1; i <= inSight.size(); ++i) {
      if (i < inSight.size() && std::abs(places[i].x() - places[i - 1].x() - Advance(inSight[i - 1])) < 0.01) continue;
      p.drawText(QPointF(x0 + places[from].x(), y + ascent_), inSight.mid(from, i - from));
      from = i;
    }
  };
  p.setPen(palette().color(group, QPalette::Text));
  draw(selected.isNull());
  if (!selected.isNull()) {
    p.save();
    p.setClipRect(selected);
    p.setPen(palette().color(group, QPalette::HighlightedText));
    draw(false);
    p.restore();
  }
  if (active && !readOnly_ && caret_.serial == serial) {
    const qreal x = std::round(x0 + XOf(shown, caret_.col));
    p.fillRect(QRectF(x, y, 1, rowHeight_), palette().color(group, QPalette::Text));
  }
}

void TMemo::paintEvent(QPaintEvent* e) {
  ApplyBars();
  QPainter p(viewport());
  p.setFont(font());
  const QRect r = e->rect();
  const int first = FirstRow() + std::max(0, (r.top() - kMargin) / rowHeight_);
  const int last = std::min(Count() - 1, FirstRow() + std::max(0, (r.bottom() - kMargin) / rowHeight_));
  for (int line = first; line <= last; ++line) DrawRow(p, line, RowY(line));
  // A whole pane painted is up to date, whatever was waiting.
  if ((QRegion(viewport()->rect()) - e->region()).isEmpty()) {
    shownTop_ = base_ + FirstRow();
    shownX_ = horizontalScrollBar()->value();
    dirtyAll_ = false;
    dirtyFrom_ = INT64_MAX;
    dirtyTo_ = INT64_MIN;
  } else if (syncPosted_) {
    // Part of it painted from lines the screen does not show yet: the rest
    // must follow at once, not be moved into place.
    dirtyAll_ = true;
  }
}

// ---- selection ----

TMemo::TPlace TMemo::PlaceAt(const QPoint& pos) const {
  if (Count() == 0) return {base_, 0};
  const int row = FirstRow() + static_cast<int>(std::floor(static_cast<double>(pos.y() - kMargin) / rowHeight_));
  const int line = std::clamp(row, 0, Count() - 1);
  const QString shown = ToScreen(Get(line));
  const qreal x = pos.x() - kMargin + horizontalScrollBar()->value();
  return {base_ + line, ColAt(shown, x)};
}

void TMemo::ClampPlaces() {
  const auto clamp = [this](TPlace& at) {
    if (Count() == 0) {
      at = {base_, 0};
      return;
    }
    if (at.serial < base_) at = {base_, 0};
    if (at.serial >= base_ + Count()) {
      at.serial = base_ + Count() - 1;
      at.col = INT32_MAX;
    }
    if (at.col > 0)
      at.col = std::min(at.col, static_cast<int>(ToScreen(Get(static_cast<int>(at.serial - base_))).size()));
  };
  clamp(anchor_);
  clamp(caret_);
}

// Repaints the rows between the old and the new selection.
void TMemo::UpdatePlaces(TPlace a, TPlace b) {
  const int64_t lo = std::min({a.serial, b.serial, anchor_.serial, caret_.serial});
  const int64_t hi = std::max({a.serial, b.serial, anchor_.serial, caret_.serial});
  const int y0 = std::max(0, RowY(static_cast<int>(lo - base_)));
  const int y1 = std::min(viewport()->height(), RowY(static_cast<int>(hi - base_)) + rowHeight_);
  if (y1 > y0) viewport()->update(QRect(0, y0, viewport()->width(), y1 - y0));
}

void TMemo::selectAll() {
  if (editor_) {
    editor_->selectAll();
    return;
  }
  if (Count() == 0) return;
  anchor_ = {base_, 0};
  caret_ = {base_ + Count() - 1, static_cast<int>(ToScreen(Get(Count() - 1)).size())};
  viewport()->update();
  SelectToClipboardSelection();
}

QString TMemo::SelectedText() const {
  if (editor_) return editor_->textCursor().selectedText().replace(QChar::ParagraphSeparator, u'\n');
  if (!HasSelection() || Count() == 0) return {};
  const TPlace start = std::min(anchor_, caret_), end = std::max(anchor_, caret_);
  QString text;
  for (int64_t s = start.serial; s <= end.serial; ++s) {
    const QString shown = ToScreen(Get(static_cast<int>(s - base_)));
    const int c0 = s == start.serial ? start.col : 0;
    const int c1 = s == end.serial ? end.col : static_cast<int>(shown.size());
    text += shown.mid(c0, c1 - c0);
    if (s < end.serial) text += u'\n';
  }
  return text;
}

void TMemo::copy() const {
  if (HasSelection() || editor_) QGuiApplication::clipboard()->setText(SelectedText());
}

// On X11 a selection is also what a middle click pastes elsewhere.
void TMemo::SelectToClipboardSelection() const {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (HasSelection() && clipboard->supportsSelection()) clipboard->setText(SelectedText(), QClipboard::Selection);
}

void TMemo::mousePressEvent(QMouseEvent* e) {
  ApplyBars();
  if (e->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(e);
  const TPlace a = anchor_, c = caret_;
  caret_ = PlaceAt(e->position().toPoint());
  if (!(e->modifiers() & Qt::ShiftModifier)) anchor_ = caret_;
  selecting_ = true;
  UpdatePlaces(a, c);
}

void TMemo::mouseMoveEvent(QMouseEvent* e) {
  ApplyBars();
  if (!selecting_ || !(e->buttons() & Qt::LeftButton)) return QAbstractScrollArea::mouseMoveEvent(e);
  const QPoint pos = e->position().toPoint();
  // Dragged past an edge, the pane scrolls on.
  if (pos.y() < 0)
    verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
  else if (pos.y() > viewport()->height())
    verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  const TPlace a = anchor_, c = caret_;
  caret_ = PlaceAt(pos);
  if (caret_ != c) UpdatePlaces(a, c);
}

void TMemo::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !selecting_) return QAbstractScrollArea::mouseReleaseEvent(e);
  selecting_ = false;
  SelectToClipboardSelection();
}

// A double click takes the word: the run of characters up to the spaces and
// commas around it.
void TMemo::mouseDoubleClickEvent(QMouseEvent* e) {
  ApplyBars();
  if (e->button() != Qt::LeftButton || Count() == 0) return QAbstractScrollArea::mouseDoubleClickEvent(e);
  const TPlace at = PlaceAt(e->position().toPoint());
  const QString shown = ToScreen(Get(static_cast<int>(at.serial - base_)));
  const auto inWord = [&](int i) { return i >= 0 && i < shown.size() && !shown[i].isSpace() && shown[i] != u','; };
  int c0 = at.col, c1 = at.col;
  while (inWord(c0 - 1)) --c0;
  while (inWord(c1)) ++c1;
  const TPlace a = anchor_, c = caret_;
  anchor_ = {at.serial, c0};
  caret_ = {at.serial, c1};
  UpdatePlaces(a, c);
  SelectToClipboardSelection();
}

void TMemo::contextMenuEvent(QContextMenuEvent* e) {
  QMenu menu(this);
  QAction* copyAction = menu.addAction(tr("&Copy"), this, [this] { copy(); });
  copyAction->setShortcut(QKeySequence::Copy);
  copyAction->setEnabled(HasSelection());
  if (!readOnly_) {
    QAction* paste = menu.addAction(tr("&Paste"), this, [this] {
      if (TMemoEditor* editor = BeginEdit()) editor->paste();
    });
    paste->setShortcut(QKeySequence::Paste);
  }
  menu.addSeparator();
  QAction* all = menu.addAction(tr("Select All"), this, [this] { selectAll(); });
  all->setShortcut(QKeySequence::SelectAll);
  all->setEnabled(Count() > 0);
  menu.exec(e->globalPos());
}

void TMemo::focusInEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusInEvent(e);
  viewport()->update();
}

void TMemo::focusOutEvent(QFocusEvent* e) {
  QAbstractScrollArea::focusOutEvent(e);
  viewport()->update();
}

// ---- editing ----

void TMemo::setReadOnly(bool readOnly) {
  readOnly_ = readOnly;
  setAttribute(Qt::WA_InputMethodEnabled, !readOnly);
  viewport()->setCursor(readOnly ? Qt::ArrowCursor : Qt::IBeamCursor);
  if (editor_) editor_->setReadOnly(readOnly);
}

// What a text editor would take as typing: a character, a line end, a
// deletion, a paste, cut or undo.
bool TMemo::StartsEditing(QKeyEvent* e) const {
  if (readOnly_) return false;
  if (e->matches(QKeySequence::Paste) || e->matches(QKeySequence::Cut) || e->matches(QKeySequence::Undo) ||
      e->matches(QKeySequence::Redo) || e->matches(QKeySequence::Delete) || e->matches(QKeySequence::Backspace) ||
      e->matches(QKeySequence::InsertParagraphSeparator) || e->matches(QKeySequence::InsertLineSeparator))
    return true;
  if (e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) return false;
  const QString text = e->text();
  if (text.isEmpty()) return false;
  for (QChar c : text)
    if (!c.isPrint()) return false;
  return true;
}

void TMemo::keyPressEvent(QKeyEvent* e) {
  ApplyBars();
  if (e->matches(QKeySequence::Copy)) {
    copy();
    return;
  }
  if (e->matches(QKeySequence::SelectAll)) {
    selectAll();
    return;
  }
  if (e->matches(QKeySequence::MoveToStartOfDocument)) {
    verticalScrollBar()->setValue(0);
    return;
  }
  if (e->matches(QKeySequence::MoveToEndOfDocument)) {
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    return;
  }
  if (StartsEditing(e)) {
    if (TMemoEditor* editor = BeginEdit()) {
      QCoreApplication::sendEvent(editor, e);
      return;
    }
  }
  QAbstractScrollArea::keyPressEvent(e);
}

void TMemo::inputMethodEvent(QInputMethodEvent* e) {
  if (TMemoEditor* editor = readOnly_ ? nullptr : BeginEdit()) {
    QCoreApplication::sendEvent(editor, e);
    return;
  }
  QAbstractScrollArea::inputMethodEvent(e);
}

TMemoEditor* TMemo::BeginEdit() {
  if (editor_) return editor_;
  if (readOnly_) return nullptr;
  ApplyBars();
  auto* editor = new TMemoEditor(this);
  editor->setGeometry(rect());
  Compact();
  editor->Fill(lines_);
  editor_ = editor;
  connect(editor, &QPlainTextEdit::textChanged, this, [this] {
    if (!updating_) TakeUserEdit();
  });
  // The user goes on where the pane was: the same place, selection and
  // lines in sight.
  const auto position = [&](const TPlace& at) {
    if (Count() == 0) return 0;
    const QTextBlock b = editor->document()->findBlockByNumber(static_cast<int>(at.serial - base_));
    return b.position() + std::min(at.col, b.length() - 1);
  };
  QTextCursor c(editor->document());
  c.setPosition(position(anchor_));
  c.setPosition(position(caret_), QTextCursor::KeepAnchor);
  editor->setTextCursor(c);
  const int row = FirstRow(), x = horizontalScrollBar()->value();
  const bool focused = hasFocus();
  editor->show();
  editor->verticalScrollBar()->setValue(row);
  editor->horizontalScrollBar()->setValue(x);
  // Tab and Shift+Tab go on from the pane's place among the controls.
  QWidget::setTabOrder(this, editor);
  setFocusPolicy(Qt::NoFocus);
  if (focused) editor->setFocus(Qt::OtherFocusReason);
  return editor;
}

void TMemo::EndEdit() {
  if (!editor_ || editor_->hasFocus()) return;
  TMemoEditor* editor = editor_;
  const QTextCursor c = editor->textCursor();
  const auto place = [&](int position) {
    const QTextBlock b = editor->document()->findBlock(position);
    return TPlace{base_ + b.blockNumber(), position - b.position()};
  };
  anchor_ = place(c.anchor());
  caret_ = place(c.position());
  const int row = editor->verticalScrollBar()->value(), x = editor->horizontalScrollBar()->value();
  editor_ = nullptr;
  editor->hide();
  editor->deleteLater();
  setFocusPolicy(Qt::StrongFocus);
  ClampPlaces();
  AfterChange(false, 0);
  ApplyBars();
  changing_ = true;
  verticalScrollBar()->setValue(row);
  horizontalScrollBar()->setValue(x);
  changing_ = false;
  DirtyAll();
  viewport()->update();
}

void TMemo::moveCursor(QTextCursor::MoveOperation operation, QTextCursor::MoveMode mode) {
  if (TMemoEditor* editor = BeginEdit()) editor->moveCursor(operation, mode);
}

void TMemo::insertPlainText(const QString& text) {
  if (TMemoEditor* editor = BeginEdit()) editor->insertPlainText(text);
}

QTextCursor TMemo::textCursor() {
  TMemoEditor* editor = BeginEdit();
  return editor ? editor->textCursor() : QTextCursor();
}

void TMemo::undo() {
  if (editor_) editor_->undo();
}

int TMemo::Rows() const {
  if (!editor_) return Count();
  return editor_->document()->isEmpty() && Count() == 0 ? 0 : editor_->document()->blockCount();
}

QString TMemo::ShownLine(int row) const {
  if (editor_) return editor_->document()->findBlockByNumber(row).text();
  return ToScreen(Get(row));
}

// Only the run of lines the user changed is taken from the editor: the lines
// around it keep their bytes, which the screen may show cut or with escapes
// for line breaks.
void TMemo::TakeUserEdit() {
  Compact();
  std::vector<QString> screen;
  const QTextDocument* doc = editor_->document();
  if (!doc->isEmpty())
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) screen.push_back(b.text());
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
  widths_.assign(lines_.size(), -1);
  unmeasured_ = static_cast<int>(lines_.size());
  widest_ = 0;
  widestCount_ = 0;
  bytes_ = 0;
  for (const auto& l : lines_) bytes_ += l.size();
  DirtyAll();
  AfterChange(false, 0);
  if (OnUserEdit) OnUserEdit();
}

}  // namespace tavlo
