#pragma once
// Scroll bars that are painted again only when what they show changes.
//
// A text pane's scroll bars hear of every line added: the range grows by a
// line each time. Once a pane holds more than a screenful or two, most of
// those changes move the handle by less than a pixel, yet plain bars paint
// themselves anew for each one, and with them the window under them and
// whatever lies on top. Worse, the pane lays out its bars again after every
// range change, which repaints both bars even when neither changed.
#include <QRect>
#include <QScrollBar>
#include <QStyle>

class QAbstractScrollArea;
class QPlainTextEdit;

namespace tavlo {

// Gives `pane` bars that leave the screen alone when a change of range or
// value would draw the same pixels, and lays them out again only when one
// of them has to appear or go. Everything else about the bars (policy,
// paging, wheel, dragging) stays as a plain bar has it.
void UseQuietScrollBars(QPlainTextEdit* pane);

class TScrollBar : public QScrollBar {
public:
  explicit TScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

protected:
  void sliderChange(SliderChange change) override;
  void paintEvent(QPaintEvent* e) override;

private:
  // Everything the style draws a scroll bar from, as far as a range or
  // value change can alter it.
  struct TLook {
    QRect rect, groove, slider, subLine, addLine, subPage, addPage;
    QStyle::State state;
    QStyle::SubControls active;
    bool atMinimum = false, atMaximum = false, empty = false;
    bool operator==(const TLook&) const = default;
  };
  TLook Look() const;
  TLook shown_;
  bool painted_ = false;
};

}  // namespace tavlo
