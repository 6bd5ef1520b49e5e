#include "platform/ScrollBar.h"

#include <QMetaObject>
#include <QPlainTextEdit>
#include <QStyleOptionSlider>

namespace tavlo {

namespace {
bool HasSlot(const QObject* o, const char* signature) { return o->metaObject()->indexOfSlot(signature) >= 0; }
}  // namespace

void UseQuietScrollBars(QPlainTextEdit* pane) {
  // The pane's own reaction to a range change: lay out the bars and the
  // text area again. Only whether a bar is needed at all decides that layout;
  // the rest of it raises both bars, which repaints them.
  const bool canRelayOut = HasSlot(pane, "_q_showOrHideScrollBars()");
  for (const Qt::Orientation o : {Qt::Horizontal, Qt::Vertical}) {
    auto* bar = new TScrollBar(o);
    if (o == Qt::Horizontal)
      pane->setHorizontalScrollBar(bar);
    else
      pane->setVerticalScrollBar(bar);
    if (!canRelayOut) continue;
    QObject::disconnect(bar, SIGNAL(rangeChanged(int,int)), pane, SLOT(_q_showOrHideScrollBars()));
    QObject::connect(bar, &QScrollBar::rangeChanged, pane,
                     [pane, needed = bar->minimum() < bar->maximum()](int min, int max) mutable {
                       if ((min < max) == needed) return;
                       needed = min < max;
                       QMetaObject::invokeMethod(pane, "_q_showOrHideScrollBars", Qt::QueuedConnection);
                     });
  }
}

TScrollBar::TScrollBar(Qt::Orientation orientation, QWidget* parent) : QScrollBar(orientation, parent) {}

TScrollBar::TLook TScrollBar::Look() const {
  QStyleOptionSlider opt;
  initStyleOption(&opt);
  const auto part = [&](QStyle::SubControl sc) { return style()->subControlRect(QStyle::CC_ScrollBar, &opt, sc, this); };
  TLook look;
  look.rect = opt.rect;
  look.groove = part(QStyle::SC_ScrollBarGroove);
  look.slider = part(QStyle::SC_ScrollBarSlider);
  look.subLine = part(QStyle::SC_ScrollBarSubLine);
  look.addLine = part(QStyle::SC_ScrollBarAddLine);
  look.subPage = part(QStyle::SC_ScrollBarSubPage);
  look.addPage = part(QStyle::SC_ScrollBarAddPage);
  look.state = opt.state;
  look.active = opt.activeSubControls;
  // A style may grey out an arrow at either end, or the whole bar when there
  // is nothing to scroll.
  look.atMinimum = opt.sliderValue == opt.minimum;
  look.atMaximum = opt.sliderValue == opt.maximum;
  look.empty = opt.minimum == opt.maximum;
  return look;
}

void TScrollBar::sliderChange(SliderChange change) {
  if (painted_ && Look() == shown_) return;
  QScrollBar::sliderChange(change);
}

void TScrollBar::paintEvent(QPaintEvent* e) {
  shown_ = Look();
  painted_ = true;
  QScrollBar::paintEvent(e);
}

}  // namespace tavlo
