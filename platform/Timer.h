#pragma once
// A window timer whose ticks run through the default error report. A tick
// that falls due while a message box is open or while the previous tick's
// handler is still running is dropped, so one cycle never starts inside
// another.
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
  void SetEnabled(bool on);

  std::function<void()> OnTimer;

  // What one tick does; public so tests can tick without waiting.
  void Tick();

private:
  QTimer timer_;
  bool inTick_ = false;
};

}  // namespace tavlo
