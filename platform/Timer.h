#pragma once
// A window timer whose ticks run through the default error report. Ticks
// never nest: one that falls due while the previous tick's handler is still
// running (waiting for a fetch, or under a message box it opened) is dropped.
// The error report's box comes after the handler has ended, so ticks go on
// while it is open.
#include <QObject>
#include <QTimer>
#include <functional>

namespace tavlo {

class TTimer : public QObject {
  Q_OBJECT
public:
  explicit TTimer(QObject* parent = nullptr);

  int Interval() const { return timer_.interval(); }
  void SetInterval(int ms) { timer_.setInterval(ms); }
  bool Enabled() const { return timer_.isActive(); }
  // Enabling also takes back a Stop.
  void SetEnabled(bool on);

  std::function<void()> OnTimer;
  // Runs after every tick's handler, once its error (if any) is reported:
  // the end of a tick that no step can skip.
  std::function<void()> OnTickEnd;

  // What one tick does; public so tests can tick without waiting. Returns
  // when the handler has ended and its error, if any, has been reported.
  void Tick();

  // True while a tick's handler runs.
  bool InTick() const { return inTick_; }
  // Stops the ticks, those driven by hand included, until SetEnabled(true).
  // A tick in progress runs to its end; then `then` runs (at once when no
  // tick is in progress). An error of that last tick is logged, not shown in
  // a box: nobody is waiting to click it.
  void StopThen(std::function<void()> then);

private:
  QTimer timer_;
  bool inTick_ = false;
  bool stopped_ = false;
  std::function<void()> afterTick_;
};

}  // namespace tavlo
