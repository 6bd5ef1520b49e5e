#pragma once
// A multi-line text pane used as a list of lines.
//
// The lines are kept as 8-bit strings beside the widget, so whatever bytes a
// page or file holds come back out unchanged (the widget's own document would
// fold some characters). The widget shows them; what a user types into it
// is taken back into the list.
#include <QPlainTextEdit>
#include <string>
#include <vector>

namespace tavlo {

class TMemo : public QPlainTextEdit {
public:
  TMemo(QWidget* parent, const char* name);

  int Count() const { return static_cast<int>(lines_.size()); }
  // Throws std::out_of_range for an index outside 0..Count()-1.
  const std::string& Get(int index) const;
  void Add(const std::string& line);
  void Delete(int index);
  void Clear();
  const std::vector<std::string>& Lines() const { return lines_; }

  // A pane that only ever grows (a log to look at, not a queue) keeps its
  // newest lines up to this count, so a run of weeks does not grow without
  // bound. 0, the default, keeps everything.
  void SetMaxLines(int maxLines) { maxLines_ = maxLines; }

  // Replaces the lines with the file's, split at CR LF, lone LF and lone CR.
  // Throws EInOutError when the file cannot be read.
  void LoadFromFile(const std::string& path);
  // Writes every line followed by CR LF. Throws EInOutError.
  void SaveToFile(const std::string& path) const;

  // The same split, for text already in memory.
  static std::vector<std::string> SplitLines(const std::string& text);

protected:
  void changeEvent(QEvent* event) override;

private:
  void KeepTextUnshaped();
  // The document position after the last character.
  int EndOfText() const;
  // Makes the widget show lines_, which replaced the lines it shows.
  void ShowInPlaceOf(const std::vector<std::string>& shown);
  void TakeUserEdit();
  std::vector<std::string> lines_;
  bool updating_ = false;
  int maxLines_ = 0;
};

}  // namespace tavlo
