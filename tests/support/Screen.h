#pragma once
// What shown windows have on screen, and which parts of a widget were
// painted. The offscreen platform keeps each window's pixels in its backing
// store; a screen grab reads them from there, so a part that was left
// unpainted shows as it was.
#include <QCoreApplication>
#include <QEvent>
#include <QImage>
#include <QPaintEvent>
#include <QPixmap>
#include <QRegion>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <vector>

namespace tavlo::test {

// Lets queued layout and repaint requests run to their end.
inline void Settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

inline bool ShowAndSettle(QWidget* window) {
  window->show();
  const bool exposed = QTest::qWaitForWindowExposed(window);
  Settle();
  return exposed;
}

inline QImage OnScreen(QWidget* window) {
  return window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// What the window shows once painted afresh from top to bottom: every widget
// of it painted into a picture of its own, so that nothing left on screen
// from before can show through. (A repaint() of the window paints the window
// itself but may leave its children's pixels as they were.)
inline QImage FullyRepainted(QWidget* window) {
  return window->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The region of every paint event a widget gets while this object lives.
class TPaintLog : public QObject {
public:
  explicit TPaintLog(QWidget* w) : w_(w) { w_->installEventFilter(this); }
  ~TPaintLog() override { w_->removeEventFilter(this); }
  std::vector<QRegion> regions;
  QRegion All() const {
    QRegion all;
    for (const QRegion& r : regions) all += r;
    return all;
  }

protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == w_ && e->type() == QEvent::Paint) regions.push_back(static_cast<QPaintEvent*>(e)->region());
    return false;
  }

private:
  QWidget* w_;
};

}  // namespace tavlo::test
