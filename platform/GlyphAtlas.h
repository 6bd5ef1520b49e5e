#pragma once
// Letters set from pictures of each letter, for text drawn over and over
// from a small set of letters: a pane's rows of readings, a counter.
//
// Qt blends every letter's coverage into the window's pixels one by one,
// which costs more than everything else about drawing a row. A letter drawn
// at the same place within a pixel, in the same colour over the same ground,
// comes out the same every time, so it is blended once into a picture and
// copied from there. That gives Qt's own pixels only where no two letters
// cover the same pixel and the ground under the letters is one colour, so
// both are checked at every draw and anything else is left to Qt. The first
// rows are drawn by Qt as well and compared: a platform that blends
// differently on a window than in a picture never uses the pictures.
#include <QGlyphRun>
#include <QHash>
#include <QImage>
#include <QPainter>
#include <QRawFont>
#include <array>
#include <cstdint>
#include <optional>
#include <memory>
#include <vector>

namespace tavlo {

class TGlyphAtlas {
public:
  // Draws `run` at `origin` with the painter's pen, as
  // painter.drawGlyphRun(origin, run) would. False, with nothing drawn, when
  // the pictures cannot give the same pixels: the caller then draws the run
  // itself.
  bool Draw(QPainter& painter, const QPointF& origin, const QGlyphRun& run);

  // The letters kept (by all atlases together), for tests and bounds.
  static int Pictures();
  // Whether the last run drawn came from the pictures.
  bool DrewFromPictures() const { return fromPictures_; }

private:
  // One letter at one place within a pixel: its blended pixels and where its
  // coverage falls, within the box it covers, from the pixel its origin falls
  // in.
  struct TTile {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<QRgb> pixels;
    std::vector<uint8_t> covered;
    bool usable = false;
  };
  // Everything a letter's pixels depend on besides the letter and its place.
  struct TStyle {
    QRawFont font;
    QColor pen;
    QRgb ground = 0;
    QImage::Format format = QImage::Format_Invalid;
    QPainter::RenderHints hints;
    bool operator==(const TStyle& o) const {
      return pen == o.pen && ground == o.ground && format == o.format && hints == o.hints && font == o.font;
    }
  };
  // Places within a pixel, in Qt's 1/64: each place's first place of the
  // run of places that draw a letter alike.
  static constexpr int kSteps = 64;
  using TRuns = std::array<uint8_t, kSteps>;
  // The letters drawn in one style, and whether Qt was found to draw them
  // the same. Shared by every pane and label of the program: they draw in
  // the same few styles.
  struct TSet {
    TStyle style;
    QHash<quint64, std::shared_ptr<const TTile>> tiles;
    int checked = 0;        // rows drawn both ways and found the same
    bool refused = false;   // found different once: Qt draws, in this style
    uint64_t used = 0;
  };
  struct TPlaced {
    quint32 glyph;
    int x, y, fx, fy;
  };
  bool DrawStraight(QImage& screen, const QRect& reach, const std::vector<TPlaced>& placed,
                    const std::vector<std::shared_ptr<const TTile>>& tiles, QRgb ground);
  static std::vector<TSet>& Sets();
  static TSet& SetFor(const TStyle& style);
  static std::shared_ptr<const TTile> Tile(TSet& set, quint32 glyph, int fx, int fy);
  static TTile MakeTile(const TStyle& style, quint32 glyph, int fx, int fy);
  static TRuns Runs(const TStyle& style, bool across);
  static const TRuns& RunsFor(const TStyle& style, bool across);

  static constexpr int kChecks = 3;
  static constexpr int kMaxTiles = 2048;
  // A label over a pane sees the pane's ground and the window's in turn.
  static constexpr size_t kMaxSets = 8;
  bool fromPictures_ = false;
  std::vector<TPlaced> placed_;
  std::vector<QRect> boxes_;
  std::vector<int> farRight_;  // the right end of the boxes up to each letter
  std::vector<QRgb> row_;
  std::vector<uint8_t> rowCovered_;
};

}  // namespace tavlo
