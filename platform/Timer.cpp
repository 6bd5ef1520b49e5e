#include "platform/Timer.h"

#include <utility>

#include "platform/ErrorReport.h"
#include "platform/RunMode.h"

namespace tavlo {

TTimer::TTimer(QObject* parent) : QObject(parent) {
  timer_.setTimerType(Qt::CoarseTimer);
  // Queued: Qt does not fire a timer again while its own timeout is still
  // being handled, so a box opened at the end of a tick would hold every
  // later tick back. Run from the event loop instead, the tick leaves the
  // timer free to fire under the box. Headless no box is ever shown: the
  // tick runs at once, without waking the loop a second time.
  connect(&timer_, &QTimer::timeout, this, &TTimer::Tick, Headless() ? Qt::DirectConnection : Qt::QueuedConnection);
}

void TTimer::SetEnabled(bool on) {
  if (on) stopped_ = false;
  if (on && !timer_.isActive()) timer_.start();
  if (!on) timer_.stop();
}

void TTimer::Tick() {
  if (inTick_ || stopped_ || !OnTimer) return;
  inTick_ = true;
  const std::optional<std::string> error = CatchError(OnTimer);
  inTick_ = false;
  if (error) {
    if (stopped_)
      LogError(*error);
    else
      ReportError(*error);
  }
  if (OnTickEnd) CatchError(OnTickEnd);
  if (afterTick_) std::exchange(afterTick_, nullptr)();
}

void TTimer::StopThen(std::function<void()> then) {
  timer_.stop();
  stopped_ = true;
  if (inTick_)
    afterTick_ = std::move(then);
  else if (then)
    then();
}

}  // namespace tavlo
