#include "platform/ScrollBar.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMetaObject>
#include <QPainter>
#include <QPaintEvent>
#include <QAbstractScrollArea>
#include <QStyleOptionSlider>
#include <algorithm>

namespace tavlo {

namespace {
// Looks kept per bar: enough for every look the harvest pane's bar takes
// between two flushes, a few hundred kilobytes at most.
constexpr size_t KPicturesKept = 40;
// Looks seen once, without a picture yet.
constexpr size_t KLooksRemembered = 80;

bool HasSlot(const QObject* o, const char* signature) { return o->metaObject()->indexOfSlot(signature) >= 0; }
}  // namespace

void UseQuietScrollBars(QAbstractScrollArea* pane) {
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
  if (!painted_) return QScrollBar::sliderChange(change);
  // A pane sets the range, the page and the value in turn: what to paint is
  // worked out once, from the look they give together.
  if (changePosted_) return;
  changePosted_ = true;
  QMetaObject::invokeMethod(this, [this] { ShowChange(); }, Qt::QueuedConnection);
}

void TScrollBar::ShowChange() {
  changePosted_ = false;
  const TLook look = Look();
  if (look == shown_) return;
  // Only the handle moved or changed its length: what changes on screen
  // lies where its ends were and are.
  const QRegion changed = HandleChange(shown_, look);
  if (changed.isEmpty())
    QScrollBar::sliderChange(SliderValueChange);
  else
    update(changed);
}

// Fusion's bars, not the see-through ones that show only while scrolled.
bool TScrollBar::IsFusion() const {
  return style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) == 0 &&
         !style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this);
}

// A Fusion bar's groove and handle are drawn the same all along the bar,
// apart from a few pixels at the ends of each: a handle that moves or
// changes its length changes the bar only between where each of its ends
// was and now is. Empty when more than the handle changed, or for another
// style, which is painted whole.
QRegion TScrollBar::HandleChange(const TLook& was, const TLook& is) const {
  if (!IsFusion()) return {};
  TLook same = is;
  same.slider = was.slider;
  same.subPage = was.subPage;
  same.addPage = was.addPage;
  if (!(same == was) || was.slider.isEmpty() || is.slider.isEmpty()) return {};
  // The outline and the inner line of each end, with room to spare.
  constexpr int kEnd = 3;
  QRegion changed;
  const bool across = orientation() == Qt::Horizontal;
  const auto strip = [&](int a, int b) {
    const int from = std::min(a, b) - kEnd, to = std::max(a, b) + kEnd;
    changed += across ? QRect(from, 0, to - from + 1, height()) : QRect(0, from, width(), to - from + 1);
  };
  if (across) {
    strip(was.slider.left(), is.slider.left());
    strip(was.slider.right(), is.slider.right());
  } else {
    strip(was.slider.top(), is.slider.top());
    strip(was.slider.bottom(), is.slider.bottom());
  }
  return changed & rect();
}

void TScrollBar::paintEvent(QPaintEvent* e) {
  shown_ = Look();
  painted_ = true;
  // Pressed or under the mouse, a part of the bar is drawn lit or sunk,
  // which the look does not tell.
  const QImage* picture = nullptr;
  if (!underMouse() && !isSliderDown() && QGuiApplication::mouseButtons() == Qt::NoButton &&
      devicePixelRatio() == 1)
    picture = Picture(shown_);
  if (!picture) {
    QScrollBar::paintEvent(e);
    return;
  }
  QPainter p(this);
  for (const QRect& r : e->region()) p.drawImage(r.topLeft(), *picture, r);
}

const QImage* TScrollBar::Picture(const TLook& look) {
  const qint64 paletteKey = palette().cacheKey();
  for (const TPicture& kept : pictures_)
    if (kept.look == look && kept.palette == paletteKey) return kept.pixels.isNull() ? nullptr : &kept.pixels;
  // A look whose handle only moved or grew is made from the newest picture
  // that gives it, and a Fusion bar keeps a picture of every look it shows
  // so that the next one can be made from it: a pane that keeps growing
  // shows a new look at nearly every line for a while.
  for (auto it = pictures_.rbegin(); it != pictures_.rend(); ++it) {
    if (it->palette != paletteKey) continue;
    const TPicture from = *it;
    const QImage made = Synthesize(from, look);
    if (made.isNull()) continue;
    KeepPicture(look, paletteKey, made);
    return &pictures_.back().pixels;
  }
  if (IsFusion() && coverKnown_ && !seenSeeThrough_) {
    KeepPicture(look, paletteKey, PaintPicture());
    return pictures_.back().pixels.isNull() ? nullptr : &pictures_.back().pixels;
  }
  // A look seen for the first time is painted as a plain bar paints it: a
  // pane that keeps growing shows a new look at nearly every line for a
  // while, and making a picture of each cost three paintings. A look that
  // comes back gets its picture.
  const auto seen = std::find_if(seenOnce_.begin(), seenOnce_.end(),
                                 [&](const TPicture& s) { return s.look == look && s.palette == paletteKey; });
  // The first look of all gets its picture at once, to learn whether the
  // bar covers what lies under it.
  if (seen == seenOnce_.end() && coverKnown_) {
    if (seenOnce_.size() >= KLooksRemembered) seenOnce_.erase(seenOnce_.begin());
    seenOnce_.push_back({look, paletteKey, QImage()});
    return nullptr;
  }
  if (seen != seenOnce_.end()) seenOnce_.erase(seen);
  KeepPicture(look, paletteKey, PaintPicture());
  return pictures_.back().pixels.isNull() ? nullptr : &pictures_.back().pixels;
}

// The lines across the bar, along its length: rows of a vertical bar,
// columns of a horizontal one.
namespace {
void CopyLine(QImage& to, int at, const QImage& from, int from_at, bool across) {
  if (!across) {
    std::copy_n(reinterpret_cast<const QRgb*>(from.constScanLine(from_at)), from.width(),
                reinterpret_cast<QRgb*>(to.scanLine(at)));
    return;
  }
  for (int y = 0; y < from.height(); ++y)
    reinterpret_cast<QRgb*>(to.scanLine(y))[at] = reinterpret_cast<const QRgb*>(from.constScanLine(y))[from_at];
}
}  // namespace

// A look whose handle only moved or changed its length, made from the
// picture of another: Fusion draws the groove and the handle the same all
// along the bar apart from a few lines at their ends (see HandleChange), so
// the new picture is the old one with each moved end's lines carried along,
// lines of the handle's middle where the handle grew and lines of bare groove
// where it shrank. Null when that needs a line next to an end of the groove
// or the handle is too short to have a middle.
QImage TScrollBar::Synthesize(const TPicture& was, const TLook& look) const {
  if (HandleChange(was.look, look).isEmpty() || was.pixels.isNull()) return {};
  constexpr int kEnd = 3;
  const bool across = orientation() == Qt::Horizontal;
  const auto lo = [&](const QRect& r) { return across ? r.left() : r.top(); };
  const auto hi = [&](const QRect& r) { return across ? r.right() : r.bottom(); };
  const int a0 = lo(was.look.slider), b0 = hi(was.look.slider), a1 = lo(look.slider), b1 = hi(look.slider);
  // The lines where the groove is the same all along.
  const int even0 = lo(look.groove) + kEnd, even1 = hi(look.groove) - kEnd;
  const auto even = [&](int from, int to) { return from >= even0 && to <= even1; };
  if (b0 - a0 < 2 * kEnd + 2 || b1 - a1 < 2 * kEnd + 2) return {};
  const int middle = a0 + kEnd + 1;
  int bare = -1;
  for (int l = even0; l <= even1 && bare < 0; ++l)
    if (l < a0 - kEnd || l > b0 + kEnd) bare = l;
  QImage pixels = was.pixels.copy();
  const int length = across ? width() : height();
  for (int l = 0; l < length; ++l) {
    int from = l;
    if (l >= a1 - kEnd && l <= a1 + kEnd) {
      from = l - a1 + a0;
      if (a1 != a0 && !(even(a1 - kEnd, a1 + kEnd) && even(a0 - kEnd, a0 + kEnd))) return {};
    } else if (l >= b1 - kEnd && l <= b1 + kEnd) {
      from = l - b1 + b0;
      if (b1 != b0 && !(even(b1 - kEnd, b1 + kEnd) && even(b0 - kEnd, b0 + kEnd))) return {};
    } else if (l > a1 + kEnd && l < b1 - kEnd) {
      from = middle;  // the handle's middle
      if (l >= a0 + kEnd && l <= b0 - kEnd) continue;  // and was
      if (!even(l, l)) return {};
    } else if (l >= a0 - kEnd && l <= b0 + kEnd) {
      // Was the handle, now bare groove.
      if (bare < 0 || !even(l, l)) return {};
      from = bare;
    } else {
      continue;
    }
    if (from != l) CopyLine(pixels, l, was.pixels, from, across);
  }
  return pixels;
}

void TScrollBar::KeepPicture(const TLook& look, qint64 paletteKey, const QImage& painted) {
  // Only a bar that covers every one of its pixels looks the same over
  // whatever lies under it (a picture made from one that did has no alpha
  // channel to look at).
  bool opaque = !painted.isNull();
  for (int y = 0; y < painted.height() && opaque && painted.hasAlphaChannel(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(painted.constScanLine(y));
    for (int x = 0; x < painted.width(); ++x)
      if (qAlpha(row[x]) != 255) {
        opaque = false;
        break;
      }
  }
  // A Fusion bar that covers every pixel of its looks is painted without
  // the pane's frame and the window under it being painted first.
  coverKnown_ = true;
  if (!opaque) seenSeeThrough_ = true;
  setAttribute(Qt::WA_OpaquePaintEvent, !seenSeeThrough_ && IsFusion());
  if (pictures_.size() >= KPicturesKept) pictures_.erase(pictures_.begin());
  // Without an alpha channel the picture is copied onto the window as it
  // is, rather than blended row by row.
  pictures_.push_back({look, paletteKey,
                       !opaque                                         ? QImage()
                       : painted.format() == QImage::Format_RGB32 ? painted
                                                                       : painted.convertToFormat(QImage::Format_RGB32)});
}

QImage TScrollBar::PaintPicture() const {
  // Painted the way QScrollBar paints itself, with a painter set up as one
  // on the bar would be, onto a see-through picture.
  QImage pixels(size(), QImage::Format_ARGB32_Premultiplied);
  pixels.fill(Qt::transparent);
  {
    QPainter p(&pixels);
    p.setLayoutDirection(layoutDirection());
    p.setPen(QPen(palette().brush(foregroundRole()), 1));
    p.setBackground(palette().brush(backgroundRole()));
    p.setFont(font());
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    opt.subControls = QStyle::SC_All;
    opt.activeSubControls = QStyle::SC_None;
    style()->drawComplexControl(QStyle::CC_ScrollBar, &opt, &p, this);
  }
  return pixels;
}

void TScrollBar::changeEvent(QEvent* e) {
  if (e->type() == QEvent::StyleChange) {
    pictures_.clear();
    seenOnce_.clear();
    coverKnown_ = false;
    seenSeeThrough_ = false;
    setAttribute(Qt::WA_OpaquePaintEvent, false);
  }
  QScrollBar::changeEvent(e);
}

}  // namespace tavlo
