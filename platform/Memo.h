#pragma once
// A multi-line text pane used as a list of lines.
//
// The pane is a view of its lines: the rows in sight are drawn from the
// lines it holds, and the scroll range follows their count and the widest
// of them. Nothing is laid out for a line that is added out of sight, and a
// line added in sight costs the painting of its own row. (A text document
// edited per line laid out each new line, and the lines around it, at once;
// that was most of what a poll cost on a screen.)
//
// In a headless run the lines are only kept: nobody sees the pane.
//
// The lines are kept as 8-bit strings, so whatever bytes a page or file holds
// come back out unchanged. A user can scroll, select across lines with the
// mouse (or select all) and copy; in a pane that is not read-only, typing
// brings in an editor over the pane holding the same lines, and what the
// user types is taken back into the list. The editor goes when the keyboard
// focus leaves the pane.
#include <QAbstractScrollArea>
#include <QHash>
#include <QRawFont>
#include <QString>
#include <QTextCursor>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/GlyphAtlas.h"

namespace tavlo {

// A line shows at most this many characters; the list keeps it whole. Laying
// out a line costs in proportion to its length, and nobody reads further.
inline constexpr int KMemoShownLineMax = 4096;
// A bounded pane keeps no more than this many bytes of lines besides its
// line cap, so that long lines cannot fill memory within the line cap.
inline constexpr size_t KMemoMaxBytes = 1 << 20;

class TMemoEditor;

class TMemo : public QAbstractScrollArea {
public:
  TMemo(QWidget* parent, const char* name);
  ~TMemo() override;

  int Count() const { return static_cast<int>(lines_.size() - head_); }
  // Throws std::out_of_range for an index outside 0..Count()-1.
  const std::string& Get(int index) const;
  void Add(const std::string& line);
  // The same as adding each line in turn (OnAdding is told of each), shown
  // in one change of the pane.
  void AddLines(const std::vector<std::string>& lines);
  void Delete(int index);
  // The same as deleting line 0 `count` times, in one change of the pane.
  // Throws std::out_of_range when the pane holds fewer lines.
  void DeleteFirst(int count);
  void Clear();
  const std::vector<std::string>& Lines() const {
    Compact();
    return lines_;
  }
  // The bytes of all lines together, line ends not counted.
  size_t Bytes() const { return bytes_; }

  // A pane that only ever grows (a log to look at, not a queue) keeps its
  // newest lines within this count and within `maxBytes`, so a run of weeks
  // does not grow without bound whatever the lines hold. The newest line
  // stays even when it alone is longer. Dropping the oldest line costs the
  // same however many lines the pane holds. 0, the default, keeps
  // everything.
  void SetMaxLines(int maxLines, size_t maxBytes = KMemoMaxBytes) {
    maxLines_ = maxLines;
    maxBytes_ = maxLines > 0 ? maxBytes : 0;
  }

  // A pane whose newest line is what matters (the readings) keeps its last
  // line in sight as lines arrive, unless the user has scrolled away from
  // the end; scrolled back to the end, it follows again.
  void SetFollowsEnd(bool follows) { followsEnd_ = follows; }

  // LoadFromFile keeps no more than this many of the file's first lines (0,
  // the default: all of them), so that a file of millions of short lines
  // cannot fill memory.
  void SetLoadLineLimit(int maxLines) { loadLineLimit_ = maxLines; }

  // Told of each line the program adds, before the pane shows it: a pane
  // whose lines must survive a crash keeps them safe here.
  std::function<void(const std::string&)> OnAdding;
  // Told after the user has changed the lines by typing.
  std::function<void()> OnUserEdit;

  // Replaces the lines with the file's, split at CR LF, lone LF and lone CR
  // (up to the load line limit). Throws EInOutError when the file cannot be
  // read.
  void LoadFromFile(const std::string& path);
  // The same for bytes already in memory (a page as it was fetched).
  void LoadFromText(const std::string& text);
  // Writes every line followed by CR LF. Throws EInOutError.
  void SaveToFile(const std::string& path) const;

  // The same split, for text already in memory; with a limit, only the
  // first `maxLines` lines.
  static std::vector<std::string> SplitLines(const std::string& text, size_t maxLines = 0);

  // A read-only pane can be scrolled, selected in and copied from, never
  // typed in.
  bool isReadOnly() const { return readOnly_; }
  void setReadOnly(bool readOnly);

  // The rows on screen and what each one shows: the lines as they are drawn
  // (control characters as escapes, a long line cut), or while the editor is
  // up, the editor's own lines.
  int Rows() const;
  QString ShownLine(int row) const;

  // The selection, as the user makes it with the mouse or Ctrl+A, and its
  // text (lines joined by line feeds) as Ctrl+C copies it.
  void selectAll();
  QString SelectedText() const;
  void copy() const;

  // Editing as the user edits, for code that stands in for the user: each
  // brings in the editor (a pane that is read-only stays as it is).
  void moveCursor(QTextCursor::MoveOperation operation, QTextCursor::MoveMode mode = QTextCursor::MoveAnchor);
  void insertPlainText(const QString& text);
  QTextCursor textCursor();
  // Takes back the last typing while the editor is up; the program's own
  // changes are never undone.
  void undo();
  bool Editing() const { return editor_ != nullptr; }

protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  void changeEvent(QEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

private:
  friend class TMemoEditor;
  // A place in the lines: the line by its serial number (line 0 has
  // serial base_, and dropping lines from the front moves base_ on, so a
  // place stays with its line) and a character of the line as shown.
  struct TPlace {
    int64_t serial = 0;
    int col = 0;
    auto operator<=>(const TPlace&) const = default;
  };

  void KeepTextUnshaped();
  void Push(const std::string& line);
  void DropOverCap();
  void DropOldest();
  void Compact() const;

  // The view. Row geometry follows the font; widths are measured from a
  // table of character advances, and only for a pane that is visible.
  void TakeFontMetrics();
  qreal Advance(QChar c) const;
  int MeasureLine(const std::string& line) const;
  void MeasurePending();
  void NoteWidth(int width);
  void ForgetWidth(int width);
  int FullRows() const;
  int FirstRow() const;
  int RowY(int line) const { return kMargin + (line - FirstRow()) * rowHeight_; }
  QRect RowsRect() const;
  // After each change: the bars are to follow the lines once the burst of
  // changes is over (ApplyBars); a pane that follows its end and was at its
  // end stays there, and one that lost `dropped` lines from the front keeps
  // the reader's lines in sight.
  void AfterChange(bool wasAtEnd, int dropped);
  void ApplyBars();
  bool AtEnd() const;
  // What changed, for the next Sync: the lines from `from` (a serial) up to
  // `to`; the rest of what is on screen is still right, maybe moved.
  void Dirty(int64_t from, int64_t to);
  void DirtyAll();
  // Brings the screen up to date with the lines once per burst of changes:
  // moves the rows still right by scrolling, repaints the rest.
  void Sync();
  // Where x lies on a row, and where a place is drawn.
  qreal XOf(const QString& shown, int col) const;
  int ColAt(const QString& shown, qreal x) const;
  TPlace PlaceAt(const QPoint& p) const;
  void ClampPlaces();
  bool HasSelection() const { return anchor_ != caret_; }
  void UpdatePlaces(TPlace a, TPlace b);
  void SelectToClipboardSelection() const;
  void DrawRow(QPainter& p, int line, int y) const;

  // The editor, over the pane while the user types.
  bool StartsEditing(QKeyEvent* e) const;
  TMemoEditor* BeginEdit();
  void EndEdit();
  void TakeUserEdit();

  mutable std::vector<std::string> lines_;
  mutable std::vector<int> widths_;  // pixels, -1 until measured; in step with lines_
  mutable size_t head_ = 0;
  int64_t base_ = 0;
  size_t bytes_ = 0;
  int maxLines_ = 0;
  size_t maxBytes_ = 0;
  int loadLineLimit_ = 0;
  bool readOnly_ = false;
  bool followsEnd_ = false;

  static constexpr int kMargin = 4;
  static constexpr qreal kTabStop = 80;
  int rowHeight_ = 1;
  int ascent_ = 0;
  QRawFont raw_;
  mutable TGlyphAtlas atlas_;
  mutable std::array<qreal, 256> advances_{};
  mutable std::array<bool, 256> advanceKnown_{};
  mutable QHash<char16_t, qreal> wideAdvances_;
  int widest_ = 0;
  int widestCount_ = 0;
  int unmeasured_ = 0;

  // What the screen shows: the serial of the line drawn in the first row and
  // the horizontal offset; what has changed since.
  int64_t shownTop_ = 0;
  int shownX_ = 0;
  int64_t dirtyFrom_ = INT64_MAX, dirtyTo_ = INT64_MIN;
  bool dirtyAll_ = false;
  bool syncPosted_ = false;
  bool changing_ = false;
  // What the bars are to show once a burst of changes is over.
  bool barsDue_ = false;
  bool dueAtEnd_ = false;
  int dueRow_ = 0;
  int dueDropped_ = 0;

  TPlace anchor_, caret_;
  bool selecting_ = false;

  TMemoEditor* editor_ = nullptr;
  bool updating_ = false;
};

}  // namespace tavlo
