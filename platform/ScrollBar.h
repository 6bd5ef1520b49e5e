#pragma once
// Scroll bars that are painted again only when what they show changes.
//
// A text pane's scroll bars hear of every line added: the range grows by a
// line each time. Once a pane holds more than a screenful or two, most of
// those changes move the handle by less than a pixel, yet plain bars paint
// themselves anew for each one, and with them the window under them and
// whatever lies on top. Worse, the pane lays out its bars again after every
// range change, which repaints both bars even when neither changed.
#include <QImage>
#include <QRect>
#include <QRegion>
#include <QScrollBar>
#include <QStyle>
#include <vector>

class QAbstractScrollArea;

namespace tavlo {

// Gives `pane` bars that leave the screen alone when a change of range or
// value would draw the same pixels, and lays them out again only when one
// of them has to appear or go. Everything else about the bars (policy,
// paging, wheel, dragging) stays as a plain bar has it.
void UseQuietScrollBars(QAbstractScrollArea* pane);

class TScrollBar : public QScrollBar {
public:
  explicit TScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

protected:
  void sliderChange(SliderChange change) override;
  void paintEvent(QPaintEvent* e) override;
  void changeEvent(QEvent* e) override;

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
  QRegion HandleChange(const TLook& was, const TLook& is) const;
  void ShowChange();
  bool changePosted_ = false;
  // The bar's pixels for a look, painted once: a pane that fills and is
  // emptied again (the harvest pane between flushes) shows the same looks
  // over and over, and painting a bar by the style is dear. Null when the
  // style leaves pixels see-through; such a bar is always painted afresh.
  const QImage* Picture(const TLook& look);
  struct TPicture {
    TLook look;
    qint64 palette = 0;
    QImage pixels;
  };
  QImage Synthesize(const TPicture& was, const TLook& look) const;
  void KeepPicture(const TLook& look, qint64 paletteKey, const QImage& painted);
  QImage PaintPicture() const;
  std::vector<TPicture> pictures_;  // the newest last
  std::vector<TPicture> seenOnce_;  // looks painted once, no picture kept
  TLook shown_;
  bool painted_ = false;
  bool IsFusion() const;
  // Whether a picture has shown if the bar covers every pixel, and whether
  // one did not.
  bool coverKnown_ = false;
  bool seenSeeThrough_ = false;
};

}  // namespace tavlo
