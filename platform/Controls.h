#pragma once
// The simple controls, with the texts as 8-bit strings (Latin-1, byte for
// byte) the way the program handles all text.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QGlyphRun>
#include <QImage>
#include <QRawFont>
#include <QStaticText>
#include <functional>
#include <string>

#include "platform/Color.h"
#include "platform/GlyphAtlas.h"

namespace tavlo {

std::string FromQ(const QString& s);
QString ToQ(const std::string& s);

class TLabel : public QLabel {
public:
  TLabel(QWidget* parent, const char* name, const std::string& caption);
  std::string Caption() const { return captionNotShown_ ? caption_ : FromQ(text()); }
  // Headless, the caption is only kept: nobody sees the label, and a counter
  // set every cycle would have the label take in a text it never shows.
  // A caption the label already shows changes nothing.
  void SetCaption(const std::string& s);
  void SetFontColor(TColor c);
  TColor FontColor() const { return fontColor_; }
  // For a caption that changes all the time (a counter) in a box already
  // wide enough: the box keeps its present size, so a new caption only
  // repaints the label and asks nothing of the window's layout.
  void KeepSize() { setFixedSize(size()); }

protected:
  // A plain caption is drawn from glyphs laid out once per caption, font and
  // size, pixel for pixel where QLabel would draw it: a label overlapping a
  // busy pane repaints with it on every cycle, and laying its text out anew
  // each time was most of that cost. Anything else QLabel draws itself.
  void paintEvent(QPaintEvent* e) override;

private:
  bool DrawsPlainCaption() const;
  // A caption laid out as a document (a link) is drawn once into a picture
  // by a twin label and copied from there: such a label over a pane is
  // painted again whenever the pane's scroll bar under it changes, and laying
  // out its document each time cost more than the rest of the cycle.
  bool DrawsFromPicture() const;
  void PaintFromPicture(QPaintEvent* e);
  static bool PlainCaption(const QString& text, const QFont& font);
  void LayOutCaption(const QRect& r);

  TColor fontColor_ = 0;
  // The caption last set, and the text it was shown as.
  std::string caption_;
  QString shownCaption_;
  bool captionNotShown_ = false;
  // What the glyphs were laid out for, and where they go.
  QString laidOutText_;
  QFont laidOutFont_;
  QRect laidOutRect_;
  QStaticText laidOut_;  // when the glyphs alone cannot draw the caption
  QGlyphRun glyphs_;
  TGlyphAtlas atlas_;  // a counter's digits, set again at every change
  QRawFont rawFont_;
  QFont rawFontOf_;
  bool rawFontMade_ = false;
  QPointF laidOutAt_;
  bool plainCaption_ = false;
  bool clipToRect_ = false;
  // The picture, and what it was drawn for.
  struct TPictureOf {
    QString text;
    QFont font;
    qint64 palette = 0;
    QSize size;
    qreal ratio = 0;
    bool enabled = false;
    bool operator==(const TPictureOf&) const = default;
  };
  TPictureOf pictureOf_;
  QImage picture_;
};

class TButton : public QPushButton {
public:
  TButton(QWidget* parent, const char* name, const std::string& caption);
  std::string Caption() const { return FromQ(text()); }
  std::function<void()> OnClick;
};

class TEdit : public QLineEdit {
public:
  TEdit(QWidget* parent, const char* name, const std::string& text);
  std::string Text() const { return FromQ(text()); }
  void SetText(const std::string& s) { setText(ToQ(s)); }
  std::function<void()> OnChange, OnEditingDone, OnEnter;

protected:
  void focusInEvent(QFocusEvent* e) override;
};

class TCheckBox : public QCheckBox {
public:
  TCheckBox(QWidget* parent, const char* name, const std::string& caption);
  bool Checked() const { return isChecked(); }
  std::function<void()> OnChange;
};

}  // namespace tavlo
