// Letters copied from pictures of each letter give the pixels Qt draws, and
// where they could not (letters over a ground that changes, letters covering
// one pixel, a pen or place a picture cannot match), Qt draws.
#include <gtest/gtest.h>

#include <QFont>
#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <functional>

#include "platform/GlyphAtlas.h"

using namespace tavlo;

namespace {

QFont Sized(const char* family, int pixels, bool bold = false) {
  QFont f(QString::fromLatin1(family));
  f.setPixelSize(pixels);
  f.setBold(bold);
  f.setStyleStrategy(QFont::PreferNoShaping);
  return f;
}

// The letters of `text` set at their advances, as a pane's row sets them.
QGlyphRun Row(const QFont& font, const QString& text, qreal spacing = 0) {
  const QRawFont raw = QRawFont::fromFont(font);
  const QList<quint32> glyphs = raw.glyphIndexesForString(text);
  const QList<QPointF> advances = raw.advancesForGlyphIndexes(glyphs);
  QList<QPointF> places;
  qreal x = 0;
  for (const QPointF& a : advances) {
    places.append(QPointF(x, 0));
    x += a.x() + spacing;
  }
  QGlyphRun run;
  run.setRawFont(raw);
  run.setGlyphIndexes(glyphs);
  run.setPositions(places);
  return run;
}

struct TCase {
  const char* name;
  QGlyphRun run;
  QPointF origin;
  QColor pen, ground;
  std::function<void(QPainter&)> before;  // what else is drawn or set first
  bool pictures;                          // whether copies can give Qt's pixels
};

QImage Ground(const TCase& c) {
  QImage image(420, 60, QImage::Format_ARGB32_Premultiplied);
  image.fill(c.ground);
  return image;
}

// Draws a case by Qt, or by the atlas (Qt drawing what the atlas will not).
QImage Drawn(const TCase& c, TGlyphAtlas* atlas, bool* fromPictures = nullptr) {
  QImage image = Ground(c);
  QPainter p(&image);
  if (c.before) c.before(p);
  p.setPen(c.pen);
  if (!atlas || !atlas->Draw(p, c.origin, c.run)) p.drawGlyphRun(c.origin, c.run);
  if (fromPictures) *fromPictures = atlas && atlas->DrewFromPictures();
  return image;
}

TEST(GlyphAtlas, CopiesGiveQtsPixelsOrQtDraws) {
  const QFont sans = Sized("DejaVu Sans", 12), mono = Sized("DejaVu Sans Mono", 13), big = Sized("DejaVu Serif", 26, true);
  const QString reading = "ABCD0141-21960,021.63,065.52/<!--NeXtLiNe4";
  const TCase cases[] = {
      {"a reading", Row(sans, reading), QPointF(4, 20), Qt::black, Qt::white, {}, true},
      {"a harvest line", Row(mono, "27103q48,1,-2194,021.67,065.54"), QPointF(4, 20), Qt::black, Qt::white, {}, true},
      {"a counter, centred between pixels", Row(sans, "Cycles: 12345"), QPointF(30.5, 21.5), Qt::black,
       QColor(0xef, 0xef, 0xef), {}, true},
      {"a place between pixels", Row(sans, reading), QPointF(3.25, 20), Qt::black, Qt::white, {}, true},
      {"coloured, Latin-1", Row(sans, QString::fromLatin1("Temp \xb0" "C, caf\xe9 \xe0 l\xe0")), QPointF(6, 24),
       QColor(200, 20, 40), QColor(0xd4, 0xe8, 0xc0), {}, true},
      {"large bold letters", Row(big, "Wave 0.25"), QPointF(8, 40), Qt::darkBlue, Qt::white, {}, true},
      {"moved by the painter", Row(sans, reading), QPointF(4, 20), Qt::black, Qt::white,
       [](QPainter& p) { p.translate(17, 9); }, true},
      {"cut by a clip", Row(sans, reading), QPointF(4, 20), Qt::black, Qt::white,
       [](QPainter& p) { p.setClipRect(40, 12, 90, 6); }, true},
      // Qt draws these itself.
      {"letters covering one pixel", Row(sans, "WWWWmmmm", -4), QPointF(4, 20), Qt::black, Qt::white, {}, false},
      {"over a ground that changes", Row(sans, reading), QPointF(4, 20), Qt::black, Qt::white,
       [](QPainter& p) { p.fillRect(60, 0, 30, 60, QColor(0x30, 0x60, 0xc0)); }, false},
      {"over a letter drawn before", Row(sans, reading), QPointF(4, 20), Qt::black, Qt::white,
       [](QPainter& p) { p.drawText(QPointF(50, 22), "g"); }, false},
      {"moved by a fraction of a pixel", Row(sans, reading), QPointF(4, 20), Qt::black, Qt::white,
       [](QPainter& p) { p.translate(0.3, 0); }, false},
      {"scaled", Row(sans, reading), QPointF(4, 20), Qt::black, Qt::white, [](QPainter& p) { p.scale(1.5, 1); }, false},
      {"half see-through", Row(sans, reading), QPointF(4, 20), Qt::black, Qt::white,
       [](QPainter& p) { p.setOpacity(0.5); }, false},
      {"left of the picture", Row(sans, reading), QPointF(-30, 20), Qt::black, Qt::white, {}, false},
  };
  for (const TCase& c : cases) {
    const QImage byQt = Drawn(c, nullptr);
    ASSERT_NE(byQt, Ground(c)) << c.name << ": nothing drawn";
    TGlyphAtlas atlas;
    bool fromPictures = false;
    // The first rows are drawn by Qt and compared; the later ones copied.
    for (int time = 0; time < 6; ++time) {
      EXPECT_EQ(Drawn(c, &atlas, &fromPictures), byQt) << c.name << ", drawn " << time + 1 << " times";
    }
    EXPECT_EQ(fromPictures, c.pictures) << c.name;
  }
}

// One atlas for rows of many letters in turn: each row is Qt's, and the
// pictures kept stay within their bound.
TEST(GlyphAtlas, ManyRowsOfOneStyleEachDrawAsQtDraws) {
  const QFont sans = Sized("DejaVu Sans", 12);
  TGlyphAtlas atlas;
  int copied = 0;
  for (int i = 0; i < 60; ++i) {
    const QString text = QString("ABCD%1-%2,0%3.%4,065.%5/<!--NeXtLiNe4")
                             .arg(100 + i * 7, 4, 10, QChar('0'))
                             .arg(21000 + i * 37)
                             .arg(20 + i % 9)
                             .arg(i * 3 % 100, 2, 10, QChar('0'))
                             .arg(i * 11 % 100, 2, 10, QChar('0'));
    const TCase c{"row", Row(sans, text), QPointF(4 + i % 3, 20), Qt::black, Qt::white, {}, true};
    bool fromPictures = false;
    EXPECT_EQ(Drawn(c, &atlas, &fromPictures), Drawn(c, nullptr)) << text.toStdString();
    copied += fromPictures;
  }
  EXPECT_GE(copied, 50);
  EXPECT_LE(atlas.Pictures(), 2048);
}

// Qt renders a letter at a few places within a pixel; the pictures are
// shared between the places that draw alike, at every place of a pixel.
TEST(GlyphAtlas, EveryPlaceWithinAPixelDrawsAsQtDraws) {
  const QFont sans = Sized("DejaVu Sans", 12), serif = Sized("DejaVu Serif", 17);
  for (const QFont& font : {sans, serif}) {
    TGlyphAtlas atlas;
    int copied = 0;
    for (int step = 0; step < 128; ++step) {
      const TCase c{"row", Row(font, "Sdatumx2, iD..forPlotx2: -2194, 0,02"), QPointF(4 + step / 64.0, 20 + step / 64.0),
                    Qt::black, Qt::white, {}, true};
      bool fromPictures = false;
      EXPECT_EQ(Drawn(c, &atlas, &fromPictures), Drawn(c, nullptr)) << font.family().toStdString() << " at " << step << "/64";
      copied += fromPictures;
    }
    EXPECT_GE(copied, 48) << font.family().toStdString();
  }
}

}  // namespace
