#include "platform/Form.h"

#include <QCloseEvent>
#include <QCoreApplication>

#include "platform/ErrorReport.h"

namespace tavlo {

TForm::TForm(const char* name) : QWidget(nullptr) {
  setObjectName(name);
  setAttribute(Qt::WA_DeleteOnClose, false);
}

void TForm::SetBounds(int left, int top, int width, int height) {
  move(left, top);
  resize(width, height);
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
    // again, and exit() (unlike quit()) asks no other window to close.
    QCoreApplication::exit(0);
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
