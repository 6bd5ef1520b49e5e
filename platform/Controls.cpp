#include "platform/Controls.h"

#include <QFontMetricsF>
#include <QPaintEvent>
#include <QtMath>
#include <QPainter>
#include <QStyleOption>
#include <QTextOption>
#include <limits>

#include "platform/ErrorReport.h"
#include "platform/RunMode.h"

namespace tavlo {

std::string FromQ(const QString& s) {
  const QByteArray b = s.toLatin1();
  return std::string(b.constData(), static_cast<size_t>(b.size()));
}

QString ToQ(const std::string& s) {
  return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

TLabel::TLabel(QWidget* parent, const char* name, const std::string& caption) : QLabel(parent) {
  setObjectName(name);
  setTextFormat(Qt::PlainText);
  SetCaption(caption);
}

void TLabel::SetCaption(const std::string& s) {
  if (Headless()) {
    caption_ = s;
    captionNotShown_ = true;
    return;
  }
  // A caption set again unchanged (a link note, a legend entry at every
  // activation) is neither taken in nor painted again.
  if (!captionNotShown_ && s == caption_ && text() == shownCaption_) return;
  captionNotShown_ = false;
  caption_ = s;
  shownCaption_ = ToQ(s);
  setText(shownCaption_);
}

void TLabel::SetFontColor(TColor c) {
  // The legend is coloured again at every activation of the main window.
  if (c == fontColor_ && palette().color(QPalette::WindowText) == ToQColor(c)) return;
  fontColor_ = c;
  QPalette p = palette();
  p.setColor(QPalette::WindowText, ToQColor(c));
  setPalette(p);
}

bool TLabel::DrawsPlainCaption() const {
  if (textFormat() != Qt::PlainText || wordWrap() || margin() != 0 || indent() >= 0 || frameWidth() != 0 ||
      !isEnabled() || alignment() != (Qt::AlignLeft | Qt::AlignVCenter) || layoutDirection() != Qt::LeftToRight ||
      (textInteractionFlags() & (Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard)))
    return false;
  return true;
}

bool TLabel::PlainCaption(const QString& t, const QFont& font) {
  // One line of left-to-right text with nothing QLabel would read as a
  // mnemonic, a tab or a line break, every letter in the label's own font.
  if (t.isEmpty() || t.isRightToLeft()) return false;
  const QFontMetrics metrics(font);
  for (QChar c : t)
    if (c == u'&' || c == u'\t' || c == u'\n' || c == u'\r' || c == QChar::LineSeparator ||
        c == QChar::ParagraphSeparator || !metrics.inFont(c))
      return false;
  return true;
}

void TLabel::LayOutCaption(const QRect& r) {
  laidOutText_ = text();
  laidOutFont_ = font();
  laidOutRect_ = r;
  plainCaption_ = PlainCaption(laidOutText_, laidOutFont_);
  if (!plainCaption_) return;
  // Letters the font has, set at their advances with the font's kerning,
  // fall where the shaping engine would put them; laying out a counter's new
  // caption through that engine every cycle was the label's dearest part.
  if (!rawFontMade_ || rawFontOf_ != laidOutFont_) {
    rawFont_ = QRawFont::fromFont(laidOutFont_);
    rawFontOf_ = laidOutFont_;
    rawFontMade_ = true;
  }
  qreal textWidth = 0;
  glyphs_ = QGlyphRun();
  bool glyphsOnly = rawFont_.isValid();
  for (QChar c : laidOutText_)
    if (c.unicode() >= 0x0300) glyphsOnly = false;
  if (glyphsOnly) {
    const QList<quint32> indexes = rawFont_.glyphIndexesForString(laidOutText_);
    glyphsOnly = indexes.size() == laidOutText_.size() && !indexes.contains(0u);
    if (glyphsOnly) {
      const QList<QPointF> advances = rawFont_.advancesForGlyphIndexes(indexes, QRawFont::KernedAdvances);
      QList<QPointF> places;
      for (const QPointF& advance : advances) {
        places.append(QPointF(textWidth, rawFont_.ascent()));
        textWidth += advance.x();
      }
      glyphs_.setRawFont(rawFont_);
      glyphs_.setGlyphIndexes(indexes);
      glyphs_.setPositions(places);
    }
  }
  if (!glyphsOnly) {
    laidOut_ = QStaticText(laidOutText_);
    laidOut_.setTextFormat(Qt::PlainText);
    QTextOption option;
    option.setTextDirection(Qt::LeftToRight);
    laidOut_.setTextOption(option);
    laidOut_.prepare(QTransform(), laidOutFont_);
    textWidth = laidOut_.size().width();
  }
  // The line as QLabel's text drawing sets it: as high as the font without
  // its leading, centred in the box at a position that may fall between
  // pixels. Every letter comes from the label's own font (see
  // DrawsPlainCaption), so the font's height is the line's.
  const QFontMetricsF metrics(laidOutFont_);
  const qreal height = metrics.ascent() + metrics.descent();
  laidOutAt_ = QPointF(r.x(), r.y() + (r.height() - height) / 2);
  clipToRect_ = !QRectF(r).contains(QRectF(laidOutAt_, QSizeF(textWidth, height)));
}

bool TLabel::DrawsFromPicture() const {
  return (textFormat() == Qt::RichText || (textFormat() == Qt::AutoText && Qt::mightBeRichText(text()))) &&
         !hasFocus() && styleSheet().isEmpty();
}

void TLabel::PaintFromPicture(QPaintEvent* e) {
  const qreal ratio = devicePixelRatioF();
  const TPictureOf of{text(), font(), palette().cacheKey(), size(), ratio, isEnabled()};
  if (picture_.isNull() || !(of == pictureOf_)) {
    QLabel twin;
    twin.setAttribute(Qt::WA_DontShowOnScreen);
    twin.setLayoutDirection(layoutDirection());
    twin.setFont(font());
    twin.setPalette(palette());
    twin.setTextFormat(textFormat());
    twin.setAlignment(alignment());
    twin.setWordWrap(wordWrap());
    twin.setMargin(margin());
    twin.setIndent(indent());
    twin.setFrameStyle(frameStyle());
    twin.setTextInteractionFlags(textInteractionFlags());
    twin.setEnabled(isEnabled());
    twin.setText(text());
    twin.resize(size());
    QImage picture(QSize(qCeil(width() * ratio), qCeil(height() * ratio)), QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    twin.render(&picture, QPoint(), QRegion(), QWidget::RenderFlags());
    picture_ = std::move(picture);
    pictureOf_ = of;
  }
  QPainter painter(this);
  for (const QRect& r : e->region())
    painter.drawImage(QRectF(r), picture_, QRectF(r.x() * ratio, r.y() * ratio, r.width() * ratio, r.height() * ratio));
}

void TLabel::paintEvent(QPaintEvent* e) {
  if (!DrawsPlainCaption()) {
    if (DrawsFromPicture())
      PaintFromPicture(e);
    else
      QLabel::paintEvent(e);
    return;
  }
  const QRect r = contentsRect();
  if (r != laidOutRect_ || text() != laidOutText_ || font() != laidOutFont_) LayOutCaption(r);
  if (!plainCaption_) {
    QLabel::paintEvent(e);
    return;
  }
  QPainter painter(this);
  QStyleOption opt;
  opt.initFrom(this);
  painter.setPen(QPen(opt.palette.brush(foregroundRole()), painter.pen().widthF()));
  if (clipToRect_) painter.setClipRect(r, Qt::IntersectClip);
  if (glyphs_.isEmpty()) {
    painter.drawStaticText(laidOutAt_, laidOut_);
    return;
  }
  // A label over a pane is painted again where the pane's scroll bar
  // changes under it: only the letters near that strip are drawn.
  const QRect strip = e->region().boundingRect();
  if (strip.width() * 2 >= width()) {
    if (!atlas_.Draw(painter, laidOutAt_, glyphs_)) painter.drawGlyphRun(laidOutAt_, glyphs_);
    return;
  }
  const QList<QPointF> places = glyphs_.positions();
  const QList<quint32> indexes = glyphs_.glyphIndexes();
  const qreal reach = laidOutFont_.pixelSize() > 0 ? laidOutFont_.pixelSize() : QFontMetricsF(laidOutFont_).height();
  QList<quint32> nearIndexes;
  QList<QPointF> nearPlaces;
  for (qsizetype i = 0; i < places.size(); ++i) {
    const qreal x = laidOutAt_.x() + places[i].x();
    if (x > strip.right() + reach || x < strip.left() - 2 * reach) continue;
    nearIndexes.append(indexes[i]);
    nearPlaces.append(places[i]);
  }
  if (nearIndexes.isEmpty()) return;
  QGlyphRun near = glyphs_;
  near.setGlyphIndexes(nearIndexes);
  near.setPositions(nearPlaces);
  if (!atlas_.Draw(painter, laidOutAt_, near)) painter.drawGlyphRun(laidOutAt_, near);
}

TButton::TButton(QWidget* parent, const char* name, const std::string& caption)
    : QPushButton(ToQ(caption), parent) {
  setObjectName(name);
  connect(this, &QPushButton::clicked, this, [this] {
    if (OnClick) RunHandler(OnClick);
  });
}

TEdit::TEdit(QWidget* parent, const char* name, const std::string& text) : QLineEdit(parent) {
  setObjectName(name);
  // The box's own default (32767 characters) would cut a longer setting
  // without a word, and the cut text would be written back.
  setMaxLength(std::numeric_limits<int>::max());
  SetText(text);
  connect(this, &QLineEdit::textChanged, this, [this] {
    if (OnChange) RunHandler(OnChange);
  });
  connect(this, &QLineEdit::editingFinished, this, [this] {
    if (OnEditingDone) RunHandler(OnEditingDone);
  });
}

void TEdit::focusInEvent(QFocusEvent* e) {
  QLineEdit::focusInEvent(e);
  if (OnEnter) RunHandler(OnEnter);
}

TCheckBox::TCheckBox(QWidget* parent, const char* name, const std::string& caption)
    : QCheckBox(ToQ(caption), parent) {
  setObjectName(name);
  connect(this, &QCheckBox::stateChanged, this, [this] {
    if (OnChange) RunHandler(OnChange);
  });
}

}  // namespace tavlo
