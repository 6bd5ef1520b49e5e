#pragma once
// A picture and the canvas that draws on it. The picture's pixels are the
// only store: drawing changes them and the image control shows them.
#include <QImage>
#include <climits>
#include <QPoint>
#include <QRect>
#include <QWidget>

#include "platform/Color.h"

namespace tavlo {

class TCanvas {
public:
  explicit TCanvas(QImage& image) : image_(image) {}

  void SetPenColor(TColor c) { pen_ = c; }
  TColor PenColor() const { return pen_; }
  // A pixel outside the picture is not drawn.
  void SetPixel(int x, int y, TColor c);
  TColor Pixel(int x, int y) const;
  void MoveTo(int x, int y) { at_ = QPoint(x, y); }
  // Draws from the pen position up to, not including, (x, y).
  void LineTo(int x, int y);
  // Outline in the pen colour, inside filled with the white brush;
  // right and bottom exclusive.
  void Rectangle(int left, int top, int right, int bottom);
  // Copies `src` of this canvas onto `dest` of the same size; both right and
  // bottom exclusive.
  void CopyRect(const QRect& dest, const QRect& src);

  // The smallest rectangle holding every pixel written since the last call
  // (empty when none was); the next call starts afresh.
  QRect TakeChanged();

private:
  void Changed(int left, int top, int right, int bottom) {
    if (left < left_) left_ = left;
    if (top < top_) top_ = top;
    if (right > right_) right_ = right;
    if (bottom > bottom_) bottom_ = bottom;
  }
  QImage& image_;
  TColor pen_ = 0;
  QPoint at_;
  // Changed columns left_..right_ and rows top_..bottom_, both inclusive;
  // none while right_ < left_.
  int left_ = INT_MAX, top_ = INT_MAX, right_ = INT_MIN, bottom_ = INT_MIN;
};

// An off-screen picture.
class TBitmap {
public:
  TBitmap(int width, int height);
  QImage& Image() { return image_; }
  TCanvas& Canvas() { return canvas_; }

private:
  QImage image_;
  TCanvas canvas_;
};

// The image control: shows its picture and draws on its own copy of it.
class TImage : public QWidget {
public:
  TImage(QWidget* parent, const char* name);
  void SetPicture(const QImage& picture);
  const QImage& Picture() const { return picture_; }
  TCanvas& Canvas() { return canvas_; }
  // Shows what was drawn since the last call: only that part of the control
  // is painted again, so a cycle that sets three pixels of one column sends
  // that column, not the whole picture, to the screen.
  void Refresh();

protected:
  void paintEvent(QPaintEvent* e) override;

private:
  QImage picture_;
  TCanvas canvas_;
};

}  // namespace tavlo
