#include "platform/Timer.h"

#include "platform/ErrorReport.h"
#include "platform/MessageBox.h"

namespace tavlo {

TTimer::TTimer(QObject* parent) : QObject(parent) {
  timer_.setTimerType(Qt::CoarseTimer);
  connect(&timer_, &QTimer::timeout, this, &TTimer::Tick);
}

void TTimer::SetEnabled(bool on) {
  if (on && !timer_.isActive()) timer_.start();
  if (!on) timer_.stop();
}

void TTimer::Tick() {
  if (inTick_ || ModalBoxOpen() || !OnTimer) return;
  inTick_ = true;
  RunHandler(OnTimer);
  inTick_ = false;
}

}  // namespace tavlo
