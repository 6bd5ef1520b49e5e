#include "platform/Image.h"

#include <QPaintEvent>
#include <QPainter>
#include <cstdlib>
#include <cstring>

namespace tavlo {

namespace {
TColor FromQRgb(QRgb p) {
  return static_cast<TColor>(qRed(p)) | (static_cast<TColor>(qGreen(p)) << 8) |
         (static_cast<TColor>(qBlue(p)) << 16);
}
}  // namespace

void TCanvas::SetPixel(int x, int y, TColor c) {
  if (x < 0 || y < 0 || x >= image_.width() || y >= image_.height()) return;
  reinterpret_cast<QRgb*>(image_.scanLine(y))[x] = ToQRgb(c);
  Changed(x, y, x, y);
}

TColor TCanvas::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= image_.width() || y >= image_.height()) return 0;
  return FromQRgb(reinterpret_cast<const QRgb*>(image_.constScanLine(y))[x]);
}

void TCanvas::LineTo(int x, int y) {
  // Bresenham, leaving out the end point as the canvas convention has it.
  int x0 = at_.x(), y0 = at_.y();
  const int dx = std::abs(x - x0), sx = x0 < x ? 1 : -1;
  const int dy = -std::abs(y - y0), sy = y0 < y ? 1 : -1;
  int err = dx + dy;
  while (x0 != x || y0 != y) {
    SetPixel(x0, y0, pen_);
    const int e2 = 2 * err;
    if (e2 >= dy) { err += dy; x0 += sx; }
    if (e2 <= dx) { err += dx; y0 += sy; }
  }
  at_ = QPoint(x, y);
}

void TCanvas::Rectangle(int left, int top, int right, int bottom) {
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) {
      const bool edge = x == left || x == right - 1 || y == top || y == bottom - 1;
      SetPixel(x, y, edge ? pen_ : 0xFFFFFF);
    }
}

void TCanvas::CopyRect(const QRect& dest, const QRect& src) {
  // Both rectangles are given right/bottom exclusive, as QRect(x, y, w, h).
  const QRect s = src.intersected(image_.rect());
  const int dx = dest.left() - src.left(), dy = dest.top() - src.top();
  if (s.isEmpty()) return;
  const QRect written = s.translated(dx, dy).intersected(image_.rect());
  if (!written.isEmpty()) Changed(written.left(), written.top(), written.right(), written.bottom());
  const int bytesPerPixel = 4;
  // When the rows overlap and the copy moves down, going top-down would read
  // rows it has already overwritten; walk against the direction of the move.
  const int firstRow = dy > 0 ? s.bottom() : s.top();
  const int lastRow = dy > 0 ? s.top() : s.bottom();
  const int step = dy > 0 ? -1 : 1;
  for (int y = firstRow; y != lastRow + step; y += step) {
    const int ty = y + dy;
    if (ty < 0 || ty >= image_.height()) continue;
    int x0 = s.left(), x1 = s.right();
    if (x0 + dx < 0) x0 = -dx;
    if (x1 + dx >= image_.width()) x1 = image_.width() - 1 - dx;
    if (x1 < x0) continue;
    // memmove: source and destination overlap inside one row.
    std::memmove(image_.scanLine(ty) + (x0 + dx) * bytesPerPixel,
                 image_.constScanLine(y) + x0 * bytesPerPixel,
                 static_cast<size_t>(x1 - x0 + 1) * bytesPerPixel);
  }
}

QRect TCanvas::TakeChanged() {
  if (right_ < left_) return QRect();
  const QRect r(QPoint(left_, top_), QPoint(right_, bottom_));
  left_ = top_ = INT_MAX;
  right_ = bottom_ = INT_MIN;
  return r;
}

TBitmap::TBitmap(int width, int height)
    : image_(width, height, QImage::Format_RGB32), canvas_(image_) {
  image_.fill(Qt::white);
}

TImage::TImage(QWidget* parent, const char* name) : QWidget(parent), canvas_(picture_) {
  setObjectName(name);
}

void TImage::SetPicture(const QImage& picture) {
  // A deep copy: drawing on the image must never reach the bitmap it came
  // from, whatever Qt's sharing would otherwise do.
  picture_ = picture.convertToFormat(QImage::Format_RGB32).copy();
  canvas_.TakeChanged();
  update();
}

void TImage::Refresh() {
  const QRect r = canvas_.TakeChanged();
  if (!r.isEmpty()) update(r);
}

void TImage::paintEvent(QPaintEvent* e) {
  if (picture_.isNull()) return;
  QPainter p(this);
  // The picture sits at the control's top left corner, pixel for pixel.
  for (const QRect& r : e->region()) {
    const QRect part = r.intersected(picture_.rect());
    if (!part.isEmpty()) p.drawImage(part.topLeft(), picture_, part);
  }
}

}  // namespace tavlo
