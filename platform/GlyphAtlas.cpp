#include "platform/GlyphAtlas.h"

#include <QCoreApplication>
#include <QPaintEngine>
#include <QtMath>
#include <algorithm>
#include <climits>
#include <cmath>

namespace tavlo {

namespace {
constexpr int kSteps = 64;

// The whole pixel and the place within it, in Qt's 1/64 of a pixel, for a
// coordinate that falls on a 1/64 (letters set at their advances do); false
// for one between, or left of or above the picture, where Qt's rounding
// would have to be copied as well.
bool Split(qreal v, int& whole, int& step) {
  if (v < 0) return false;
  const qreal scaled = v * kSteps;
  if (scaled > INT32_MAX / 2 || scaled != std::floor(scaled)) return false;
  const auto s = static_cast<int64_t>(scaled);
  whole = static_cast<int>(s / kSteps);
  step = static_cast<int>(s % kSteps);
  return true;
}
}  // namespace

namespace {
// A letter drawn once at a place `fx`, `fy` (in steps) within a pixel: in
// the pen over the ground on the left, white over black on the right, which
// shows every pixel its coverage reaches. `origin` is where the letter's
// place falls in each half, less the place within the pixel.
struct TRendered {
  QImage image;
  int width = 0;
  QPoint origin;
};

TRendered Render(const QRawFont& font, const QColor& pen, QRgb ground, QImage::Format format,
                 QPainter::RenderHints hints, quint32 glyph, int fx, int fy) {
  // Room around the outline for hinting and the blur of the edges.
  const QRectF outline = font.boundingRect(glyph);
  const int left = qFloor(outline.left()) - 3, top = qFloor(outline.top()) - 3;
  const int right = qCeil(outline.right()) + 4, bottom = qCeil(outline.bottom()) + 4;
  TRendered r;
  r.width = right - left;
  r.origin = QPoint(-left, -top);
  r.image = QImage(2 * r.width, bottom - top, format);
  for (int y = 0; y < r.image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(r.image.scanLine(y));
    std::fill_n(line, r.width, ground);
    std::fill_n(line + r.width, r.width, 0xff000000u);
  }
  QGlyphRun one;
  one.setRawFont(font);
  one.setGlyphIndexes({glyph});
  one.setPositions({QPointF(0, 0)});
  const QPointF at(r.origin.x() + static_cast<qreal>(fx) / kSteps, r.origin.y() + static_cast<qreal>(fy) / kSteps);
  QPainter q(&r.image);
  q.setRenderHints(hints);
  q.setPen(pen);
  q.drawGlyphRun(at, one);
  q.setPen(Qt::white);
  q.drawGlyphRun(at + QPointF(r.width, 0), one);
  return r;
}
// Whether `n` pixels from `s` are all `ground`, four at a time.
bool AllGround(const QRgb* s, int n, QRgb ground) {
  QRgb differs = 0;
  int x = 0;
  for (; x + 4 <= n; x += 4) differs |= (s[x] ^ ground) | (s[x + 1] ^ ground) | (s[x + 2] ^ ground) | (s[x + 3] ^ ground);
  for (; x < n; ++x) differs |= s[x] ^ ground;
  return differs == 0;
}
}  // namespace

TGlyphAtlas::TTile TGlyphAtlas::MakeTile(const TStyle& style, quint32 glyph, int fx, int fy) {
  const TRendered r = Render(style.font, style.pen, style.ground, style.format, style.hints, glyph, fx, fy);
  const int w = r.width, h = r.image.height();
  TTile tile;
  int x0 = w, y0 = h, x1 = -1, y1 = -1;
  for (int y = 0; y < h; ++y) {
    const auto* l = reinterpret_cast<const QRgb*>(r.image.constScanLine(y));
    const QRgb* m = l + w;
    for (int x = 0; x < w; ++x) {
      if (m[x] == 0xff000000u) {
        // Blended where nothing covers it: not a letter this can copy.
        if (l[x] != style.ground) return tile;
        continue;
      }
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
  }
  tile.usable = true;
  if (x1 < 0) return tile;  // a space
  // A letter reaching the picture's edge may reach further.
  if (x0 == 0 || y0 == 0 || x1 == w - 1 || y1 == h - 1) {
    tile.usable = false;
    return tile;
  }
  tile.left = x0 - r.origin.x();
  tile.top = y0 - r.origin.y();
  tile.width = x1 - x0 + 1;
  tile.height = y1 - y0 + 1;
  tile.pixels.resize(static_cast<size_t>(tile.width * tile.height));
  tile.covered.resize(tile.pixels.size());
  for (int y = 0; y < tile.height; ++y) {
    const auto* l = reinterpret_cast<const QRgb*>(r.image.constScanLine(y0 + y)) + x0;
    const QRgb* m = l + w;
    for (int x = 0; x < tile.width; ++x) {
      const size_t i = static_cast<size_t>(y * tile.width + x);
      tile.pixels[i] = l[x];
      tile.covered[i] = m[x] != 0xff000000u;
    }
  }
  return tile;
}

// Qt renders a letter at a few places within a pixel, and a letter drawn
// anywhere in one run of places between two of them comes out the same. The
// runs are found once per style from one letter with ink drawn at each place
// (in 1/64 of a pixel, Qt's own unit for places): each place maps to the
// first place of its run.
TGlyphAtlas::TRuns TGlyphAtlas::Runs(const TStyle& style, bool across) {
  TRuns runs;
  for (int k = 0; k < kSteps; ++k) runs[static_cast<size_t>(k)] = static_cast<uint8_t>(k);
  const QList<quint32> o = style.font.glyphIndexesForString(QStringLiteral("o"));
  if (o.size() != 1 || o.front() == 0) return runs;
  // The letter at every place, each in a cell of its own, in one run of
  // letters: the cells are far enough apart that no letter reaches the next.
  const QRectF outline = style.font.boundingRect(o.front());
  const int cell = qCeil(outline.width()) + 8, left = 3 - qFloor(outline.left());
  const int top = 3 - qFloor(outline.top()), height = qCeil(outline.height()) + 8;
  QImage cells(cell * kSteps, height, style.format);
  for (int y = 0; y < height; ++y) std::fill_n(reinterpret_cast<QRgb*>(cells.scanLine(y)), cells.width(), style.ground);
  QList<quint32> glyphs(kSteps, o.front());
  QList<QPointF> places;
  for (int k = 0; k < kSteps; ++k) {
    const qreal place = static_cast<qreal>(k) / kSteps;
    places.append(QPointF(k * cell + left + (across ? place : 0), top + (across ? 0 : place)));
  }
  QGlyphRun all;
  all.setRawFont(style.font);
  all.setGlyphIndexes(glyphs);
  all.setPositions(places);
  {
    QPainter q(&cells);
    q.setRenderHints(style.hints);
    q.setPen(style.pen);
    q.drawGlyphRun(QPointF(0, 0), all);
  }
  const auto alike = [&](int a, int b) {
    for (int y = 0; y < height; ++y) {
      const auto* line = reinterpret_cast<const QRgb*>(cells.constScanLine(y));
      if (!std::equal(line + a * cell, line + (a + 1) * cell, line + b * cell)) return false;
    }
    return true;
  };
  int start = 0;
  for (int k = 1; k < kSteps; ++k) {
    if (!alike(k, k - 1)) start = k;
    runs[static_cast<size_t>(k)] = static_cast<uint8_t>(start);
  }
  return runs;
}

std::vector<TGlyphAtlas::TSet>& TGlyphAtlas::Sets() {
  static std::vector<TSet> sets;
  static const bool cleared = [] {
    // The fonts go before Qt's font database does.
    qAddPostRoutine([] { sets.clear(); });
    return true;
  }();
  (void)cleared;
  return sets;
}

// The runs depend on the font and how it is drawn, not on the colours.
const TGlyphAtlas::TRuns& TGlyphAtlas::RunsFor(const TStyle& style, bool across) {
  struct TRunsOf {
    QRawFont font;
    QImage::Format format;
    QPainter::RenderHints hints;
    std::optional<TRuns> x, y;
  };
  static std::vector<TRunsOf> known;
  static const bool cleared = [] {
    qAddPostRoutine([] { known.clear(); });
    return true;
  }();
  (void)cleared;
  auto it = std::find_if(known.begin(), known.end(), [&](const TRunsOf& r) {
    return r.format == style.format && r.hints == style.hints && r.font == style.font;
  });
  if (it == known.end()) {
    if (known.size() >= kMaxSets) known.erase(known.begin());
    known.push_back({style.font, style.format, style.hints, {}, {}});
    it = known.end() - 1;
  }
  std::optional<TRuns>& runs = across ? it->x : it->y;
  if (!runs) runs = Runs(style, across);
  return *runs;
}

int TGlyphAtlas::Pictures() {
  int n = 0;
  for (const TSet& set : Sets()) n += static_cast<int>(set.tiles.size());
  return n;
}

TGlyphAtlas::TSet& TGlyphAtlas::SetFor(const TStyle& style) {
  std::vector<TSet>& sets = Sets();
  static uint64_t uses = 0;
  ++uses;
  for (TSet& set : sets)
    if (set.style == style) {
      set.used = uses;
      return set;
    }
  if (sets.size() >= kMaxSets)
    sets.erase(std::min_element(sets.begin(), sets.end(), [](const TSet& a, const TSet& b) { return a.used < b.used; }));
  TSet set;
  set.style = style;
  set.used = uses;
  sets.push_back(std::move(set));
  return sets.back();
}

std::shared_ptr<const TGlyphAtlas::TTile> TGlyphAtlas::Tile(TSet& set, quint32 glyph, int fx, int fy) {
  if (fx != 0) fx = RunsFor(set.style, true)[static_cast<size_t>(fx)];
  if (fy != 0) fy = RunsFor(set.style, false)[static_cast<size_t>(fy)];
  const quint64 key = (static_cast<quint64>(glyph) << 16) | (static_cast<quint64>(fx) << 8) | static_cast<quint64>(fy);
  auto it = set.tiles.find(key);
  if (it != set.tiles.end()) return *it;
  if (set.tiles.size() >= kMaxTiles) set.tiles.clear();
  auto tile = std::make_shared<const TTile>(MakeTile(set.style, glyph, fx, fy));
  set.tiles.insert(key, tile);
  return tile;
}

// Painting within one rectangle, the letters go straight into the picture:
// each letter's box is looked at and set on its own, nothing else is
// touched, and nothing is set unless every letter can be.
bool TGlyphAtlas::DrawStraight(QImage& screen, const QRect& reach, const std::vector<TPlaced>& placed,
                               const std::vector<std::shared_ptr<const TTile>>& tiles, QRgb ground) {
  const size_t n = placed.size();
  std::vector<QRect>& boxes = boxes_;
  boxes.assign(n, QRect());
  farRight_.assign(n, INT_MIN);
  int reached = INT_MIN;  // the columns left of this are taken by boxes before
  for (size_t i = 0; i < n; ++i) {
    const TTile& tile = *tiles[i];
    if (i > 0) farRight_[i] = farRight_[i - 1];
    if (tile.width == 0) continue;
    boxes[i] = QRect(placed[i].x + tile.left, placed[i].y + tile.top, tile.width, tile.height);
    // Two letters covering one pixel would blend one over the other. The
    // letters run left to right, so only the last few boxes can overlap
    // this one; one from further back is left to Qt.
    constexpr size_t kBack = 3;
    if (i > kBack && farRight_[i - kBack - 1] > boxes[i].left()) return false;
    if (boxes[i].left() < reached)
      for (size_t j = i > kBack ? i - kBack : 0; j < i; ++j) {
        const QRect both = boxes[i] & boxes[j];
        if (both.isEmpty()) continue;
        const TTile& other = *tiles[j];
        for (int y = both.top(); y <= both.bottom(); ++y)
          for (int x = both.left(); x <= both.right(); ++x)
            if (tile.covered[static_cast<size_t>((y - boxes[i].top()) * tile.width + x - boxes[i].left())] &&
                other.covered[static_cast<size_t>((y - boxes[j].top()) * other.width + x - boxes[j].left())])
              return false;
      }
    reached = std::max(reached, boxes[i].right() + 1);
    farRight_[i] = reached;
    const QRect r = boxes[i] & reach;
    for (int y = r.top(); y <= r.bottom(); ++y)
      if (!AllGround(reinterpret_cast<const QRgb*>(screen.constBits() + y * screen.bytesPerLine()) + r.left(), r.width(),
                     ground))
        return false;
  }
  // Where a box overlaps the boxes before it only its covered pixels are
  // set; elsewhere its rows are copied whole (what its coverage does not
  // reach is the ground already there). The picture is written through its
  // own bits, as the painter writes it, without making it a copy of its own.
  uchar* bits = const_cast<uchar*>(screen.constBits());
  const qsizetype stride = screen.bytesPerLine();
  reached = INT_MIN;
  for (size_t i = 0; i < n; ++i) {
    const TTile& tile = *tiles[i];
    if (tile.width == 0) continue;
    const QRect r = boxes[i] & reach;
    if (!r.isEmpty()) {
      const int split = std::clamp(reached, r.left(), r.right() + 1) - r.left();
      for (int y = r.top(); y <= r.bottom(); ++y) {
        auto* d = reinterpret_cast<QRgb*>(bits + y * stride) + r.left();
        const size_t from = static_cast<size_t>((y - boxes[i].top()) * tile.width + r.left() - boxes[i].left());
        const QRgb* s = tile.pixels.data() + from;
        const uint8_t* m = tile.covered.data() + from;
        for (int x = 0; x < split; ++x)
          if (m[x]) d[x] = s[x];
        std::copy(s + split, s + r.width(), d + split);
      }
    }
    reached = std::max(reached, boxes[i].right() + 1);
  }
  fromPictures_ = true;
  return true;
}

bool TGlyphAtlas::Draw(QPainter& p, const QPointF& origin, const QGlyphRun& run) {
  fromPictures_ = false;
  // Only a plain raster picture, drawn on without scaling, opacity or a
  // blend of its own, in a solid pen.
  QPaintEngine* engine = p.paintEngine();
  if (!engine || engine->type() != QPaintEngine::Raster) return false;
  QPaintDevice* device = engine->paintDevice();
  if (!device || device->devType() != QInternal::Image) return false;
  QImage& screen = *static_cast<QImage*>(device);
  const QImage::Format format = screen.format();
  if ((format != QImage::Format_ARGB32_Premultiplied && format != QImage::Format_RGB32) ||
      screen.devicePixelRatio() != 1 || p.opacity() != 1 || p.compositionMode() != QPainter::CompositionMode_SourceOver)
    return false;
  const QTransform t = p.deviceTransform();
  if (t.type() > QTransform::TxTranslate || t.dx() != std::floor(t.dx()) || t.dy() != std::floor(t.dy())) return false;
  const QPen pen = p.pen();
  if (pen.style() == Qt::NoPen || pen.brush().style() != Qt::SolidPattern) return false;
  if (run.flags() != QGlyphRun::GlyphRunFlags()) return false;
  const QList<quint32> glyphs = run.glyphIndexes();
  const QList<QPointF> positions = run.positions();
  if (glyphs.isEmpty() || glyphs.size() != positions.size()) return false;

  // Where each letter falls on the picture, as Qt works it out: the place
  // moved by the painter's offset, cut into the pixel and the place in it.
  std::vector<TPlaced>& placed = placed_;
  placed.resize(static_cast<size_t>(glyphs.size()));
  for (qsizetype i = 0; i < glyphs.size(); ++i) {
    const QPointF at = t.map(origin + positions[i]);
    TPlaced& g = placed[static_cast<size_t>(i)];
    g.glyph = glyphs[i];
    if (!Split(at.x(), g.x, g.fx) || !Split(at.y(), g.y, g.fy)) return false;
  }
  // Only what the painter can change counts: the rest of the letters' box is
  // neither looked at nor drawn, here or by Qt.
  QRect reach = screen.rect();
  const QRegion system = engine->systemClip();
  if (!system.isEmpty()) reach &= system.boundingRect();
  if (p.hasClipping()) reach &= t.mapRect(p.clipBoundingRect()).toAlignedRect();
  if (reach.isEmpty()) return false;

  // The ground is what the picture holds where the first letter goes, before
  // it is drawn; a new pen, ground or font has pictures of its own.
  const QPoint first(std::clamp(placed.front().x, reach.left(), reach.right()),
                     std::clamp(placed.front().y - 1, reach.top(), reach.bottom()));
  const QRgb ground = reinterpret_cast<const QRgb*>(screen.constScanLine(first.y()))[first.x()];
  const TStyle style{run.rawFont(), pen.color(), ground, format, p.renderHints()};
  TSet& set = SetFor(style);
  if (set.refused) return false;
  // A quick look where each letter starts, before any picture is made: a
  // label over a busy pane is drawn by Qt.
  for (const TPlaced& g : placed)
    if (reach.contains(g.x, g.y - 1) && reinterpret_cast<const QRgb*>(screen.constScanLine(g.y - 1))[g.x] != ground)
      return false;

  std::vector<std::shared_ptr<const TTile>> tiles(placed.size());
  QRect box;
  for (size_t i = 0; i < placed.size(); ++i) {
    tiles[i] = Tile(set, placed[i].glyph, placed[i].fx, placed[i].fy);
    const TTile& tile = *tiles[i];
    if (!tile.usable) return false;
    if (tile.width > 0) box |= QRect(placed[i].x + tile.left, placed[i].y + tile.top, tile.width, tile.height);
  }
  const QRect seen = box & reach;
  if (seen.isEmpty()) return true;  // only spaces, or nothing that can show
  if (set.checked >= kChecks && !p.hasClipping() && (system.isEmpty() || system.rectCount() == 1))
    return DrawStraight(screen, reach, placed, tiles, ground);
  // Every pixel of the letters' box that can show must be the ground:
  // letters blend over what lies under them.
  for (int y = seen.top(); y <= seen.bottom(); ++y)
    if (!AllGround(reinterpret_cast<const QRgb*>(screen.constScanLine(y)) + seen.left(), seen.width(), ground))
      return false;
  // The letters set side by side, each letter's box copied whole (what its
  // coverage does not reach is the ground). Where a box overlaps the boxes
  // before it, only its covered pixels are set, and two letters covering one
  // pixel would blend one over the other, which a copy cannot give.
  const int w = box.width(), h = box.height();
  const size_t area = static_cast<size_t>(w * h);
  row_.assign(area, ground);
  rowCovered_.assign(area, 0);
  int reached = 0;  // the columns left of this are taken by boxes before
  for (size_t i = 0; i < placed.size(); ++i) {
    const TTile& tile = *tiles[i];
    if (tile.width == 0) continue;
    const int bx = placed[i].x + tile.left - box.left(), by = placed[i].y + tile.top - box.top();
    const int shared = std::clamp(reached - bx, 0, tile.width);
    for (int y = 0; y < tile.height; ++y) {
      const size_t at = static_cast<size_t>((by + y) * w + bx);
      QRgb* d = row_.data() + at;
      uint8_t* c = rowCovered_.data() + at;
      const QRgb* s = tile.pixels.data() + static_cast<size_t>(y * tile.width);
      const uint8_t* m = tile.covered.data() + static_cast<size_t>(y * tile.width);
      for (int x = 0; x < shared; ++x) {
        if (!m[x]) continue;
        if (c[x]) return false;
        c[x] = 1;
        d[x] = s[x];
      }
      std::copy(s + shared, s + tile.width, d + shared);
      std::copy(m + shared, m + tile.width, c + shared);
    }
    reached = std::max(reached, bx + tile.width);
  }

  if (set.checked >= kChecks) {
    const QImage row(reinterpret_cast<const uchar*>(row_.data()), w, h, w * 4, format);
    p.drawImage(QPointF(seen.left() - t.dx(), seen.top() - t.dy()), row, QRectF(seen.translated(-box.topLeft())));
    fromPictures_ = true;
    return true;
  }
  // Not yet trusted: Qt draws, and its pixels are compared with the copy's
  // where Qt could draw.
  p.drawGlyphRun(origin, run);
  QRegion where = engine->systemClip();
  if (where.isEmpty()) where = QRegion(screen.rect());
  if (p.hasClipping()) where &= t.map(p.clipRegion());
  where &= seen;
  for (const QRect& r : where)
    for (int y = r.top(); y <= r.bottom(); ++y) {
      const auto* s = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
      const QRgb* d = row_.data() + static_cast<size_t>((y - box.top()) * w);
      for (int x = r.left(); x <= r.right(); ++x)
        if (s[x] != d[x - box.left()]) {
          set.refused = true;
          return true;
        }
    }
  ++set.checked;
  return true;
}

}  // namespace tavlo
