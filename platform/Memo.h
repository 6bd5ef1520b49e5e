#pragma once
// A multi-line text pane used as a list of lines.
//
// In a headless run the lines are kept and nothing is laid out: nobody
// sees the pane, and laying out each added line was half of a headless
// poll's work.
//
// The lines are kept as 8-bit strings beside the widget, so whatever bytes a
// page or file holds come back out unchanged (the widget's own document would
// fold some characters). The widget shows them; what a user types into it
// is taken back into the list.
#include <QPlainTextEdit>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tavlo {

// A line shows at most this many characters; the list keeps it whole. Laying
// out a line costs in proportion to its length, and nobody reads further.
inline constexpr int KMemoShownLineMax = 4096;
// A bounded pane keeps no more than this many bytes of lines besides its
// line cap, so that long lines cannot fill memory within the line cap.
inline constexpr size_t KMemoMaxBytes = 1 << 20;

class TMemo : public QPlainTextEdit {
public:
  TMemo(QWidget* parent, const char* name);

  int Count() const { return static_cast<int>(lines_.size() - head_); }
  // Throws std::out_of_range for an index outside 0..Count()-1.
  const std::string& Get(int index) const;
  void Add(const std::string& line);
  // The same as adding each line in turn (OnAdding is told of each), shown in
  // one change of the widget, which lays out only those of them that come
  // into view.
  void AddLines(const std::vector<std::string>& lines);
  void Delete(int index);
  // The same as deleting line 0 `count` times, in one change of the widget.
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

protected:
  void changeEvent(QEvent* event) override;

private:
  void KeepTextUnshaped();
  void ShowAdded(const QString& text, bool severalLines);
  void DropOverCap();
  // The document position after the last character.
  int EndOfText() const;
  // Makes the widget show lines_, which replaced the lines it shows.
  void ShowInPlaceOf(const std::vector<std::string>& shown);
  void TakeUserEdit();
  void DropOldest();
  // Lines dropped from the front leave their slots in lines_ until enough
  // have gone to make moving the rest down cheap per line: lines_[head_] is
  // line 0. Every other change starts from a compact list.
  void Compact() const;
  mutable std::vector<std::string> lines_;
  mutable size_t head_ = 0;
  size_t bytes_ = 0;
  bool updating_ = false;
  int maxLines_ = 0;
  size_t maxBytes_ = 0;
  int loadLineLimit_ = 0;
};

}  // namespace tavlo
