#include "platform/Form.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>
#include <algorithm>
#include <cstdint>

#include "platform/ErrorReport.h"

namespace tavlo {

TForm::TForm(const char* name) : QWidget(nullptr) {
  setObjectName(name);
  setAttribute(Qt::WA_DeleteOnClose, false);
}

namespace {
// Bounds outside what a screen can show cannot be applied as given: a
// window larger than the screen costs memory in proportion to its area (one
// of 2147483647 pixels square asks for gigabytes), and one placed beyond
// every screen cannot be reached to move it back.
QRect FitOnAScreen(int left, int top, int width, int height) {
  const int64_t w = std::max<int64_t>(width, KFormMinWidth), h = std::max<int64_t>(height, KFormMinHeight);
  const QList<QScreen*> screens = QGuiApplication::screens();
  if (screens.isEmpty())
    return QRect(left, top, static_cast<int>(std::min<int64_t>(w, QWIDGETSIZE_MAX)),
                 static_cast<int>(std::min<int64_t>(h, QWIDGETSIZE_MAX)));
  // The screen the window overlaps most, else the one nearest to its corner.
  const auto overlap = [&](const QRect& s) {
    const int64_t x0 = std::max<int64_t>(left, s.left()), x1 = std::min<int64_t>(int64_t{left} + w, s.left() + s.width());
    const int64_t y0 = std::max<int64_t>(top, s.top()), y1 = std::min<int64_t>(int64_t{top} + h, s.top() + s.height());
    return x1 > x0 && y1 > y0 ? (x1 - x0) * (y1 - y0) : int64_t{0};
  };
  const auto distance = [&](const QRect& s) {
    const int64_t dx = std::max<int64_t>({int64_t{s.left()} - left, 0, int64_t{left} - (s.left() + s.width() - 1)});
    const int64_t dy = std::max<int64_t>({int64_t{s.top()} - top, 0, int64_t{top} - (s.top() + s.height() - 1)});
    return dx * dx + dy * dy;
  };
  QRect best = screens.front()->availableGeometry();
  for (QScreen* screen : screens) {
    const QRect s = screen->availableGeometry();
    if (overlap(s) > overlap(best) || (overlap(best) == 0 && overlap(s) == 0 && distance(s) < distance(best)))
      best = s;
  }
  const int64_t fitW = std::min<int64_t>(w, std::max(best.width(), KFormMinWidth));
  const int64_t fitH = std::min<int64_t>(h, std::max(best.height(), KFormMinHeight));
  // Enough of the window stays on the screen to take hold of it, and its top
  // edge (the title) is never above the screen.
  const int64_t keepW = std::min<int64_t>(fitW, KFormKeptOnScreen), keepH = std::min<int64_t>(fitH, KFormKeptOnScreen);
  const int64_t fitLeft = std::clamp<int64_t>(left, int64_t{best.left()} - (fitW - keepW), int64_t{best.left()} + best.width() - keepW);
  const int64_t fitTop = std::clamp<int64_t>(top, best.top(), int64_t{best.top()} + best.height() - keepH);
  return QRect(static_cast<int>(fitLeft), static_cast<int>(fitTop), static_cast<int>(fitW), static_cast<int>(fitH));
}
}  // namespace

void TForm::SetBounds(int left, int top, int width, int height) {
  const QRect r = FitOnAScreen(left, top, width, height);
  move(r.topLeft());
  resize(r.size());
}

void TForm::SetAnchors(QWidget* w, unsigned anchors) {
  anchored_.push_back({w, anchors, w->geometry(), size()});
}

void TForm::AnchorRightOf(QWidget* w, QWidget* target, int dx, int dy) {
  followers_.push_back({w, target, dx, dy, false});
  ApplyAnchors();
}

void TForm::AnchorBelow(QWidget* w, QWidget* target, int dy) {
  followers_.push_back({w, target, 0, dy, true});
  ApplyAnchors();
}

void TForm::ApplyAnchors() {
  for (const auto& a : anchored_) {
    const int dw = width() - a.formDesign.width();
    const int dh = height() - a.formDesign.height();
    QRect r = a.design;
    if (a.anchors & akRight) {
      if (a.anchors & akLeft)
        r.setWidth(a.design.width() + dw);
      else
        r.moveLeft(a.design.left() + dw);
    }
    if (a.anchors & akBottom) {
      if (a.anchors & akTop)
        r.setHeight(a.design.height() + dh);
      else
        r.moveTop(a.design.top() + dh);
    }
    a.w->setGeometry(r);
  }
  for (const auto& f : followers_) {
    const QRect t = f.target->geometry();
    if (f.below) {
      f.w->move(f.w->x(), t.bottom() + 1 + f.dy);
    } else {
      f.w->move(t.right() + 1 + f.dx, t.top() + f.dy);
    }
  }
}

bool TForm::event(QEvent* e) {
  if (e->type() == QEvent::WindowActivate) RunHandler([this] { FormActivate(); });
  return QWidget::event(e);
}

void TForm::closeEvent(QCloseEvent* e) {
  e->ignore();
  if (closing_) return;
  bool canClose = true;
  if (!RunHandler([&] { FormCloseQuery(canClose); }) || !canClose) return;
  closing_ = true;
  if (!CloseCanGoOnNow()) return;
  if (FinishClose()) e->accept();
}

bool TForm::FinishClose() {
  TCloseAction action = DefaultCloseAction();
  const bool ok = RunHandler([&] { FormClose(action); });
  // A close handler that failed keeps the window open, and with it whatever
  // the handler had not yet saved.
  if (!ok || action == TCloseAction::caNone) {
    closing_ = false;
    return false;
  }
  hide();
  if (action == TCloseAction::caFree) {
    // The main window is gone for good: later requests must not close it
    // again, and exit() (unlike quit()) asks no other window to close. A
    // box the close itself opened is read first; a stop signal closes it.
    WhenMessageBoxesClosed([] { QCoreApplication::exit(0); });
  } else {
    closing_ = false;
  }
  return true;
}

void TForm::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  ApplyAnchors();
  RunHandler([this] { FormResize(); });
}

}  // namespace tavlo
