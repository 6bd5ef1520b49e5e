#pragma once
// What a window gets when it becomes the active one. Tests send it directly:
// whether a platform activates a shown window by itself varies.
#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace tavlo::test {

inline void Activate(QWidget* w) {
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(w, &activate);
}

}  // namespace tavlo::test
