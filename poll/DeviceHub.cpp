#include "poll/DeviceHub.h"

#include <QMetaObject>
#include <QTimer>
#include <cstdio>
#include <mutex>

#include "platform/Clock.h"

namespace tavlo {

// Results on their way from the devices' threads to the hub's. Shared with
// those threads, which may outlive the hub.
struct TDeviceHub::TInbox {
  std::mutex mutex;
  std::vector<std::pair<size_t, TDeviceResult>> results;
  // A delivery is on its way or its window is open: a result that comes now
  // is heard with it, and wakes nobody.
  bool called = false;
};

TDeviceHub::TDeviceHub(std::vector<TDeviceSettings> devices) {
  const int count = static_cast<int>(devices.size());
  for (int i = 0; i < count; ++i) {
    auto d = std::make_unique<TDevice>();
    if (!devices[static_cast<size_t>(i)].alerts.Empty())
      d->alerts = std::make_unique<TAlertEngine>(devices[static_cast<size_t>(i)].alerts, Now());
    d->watch = std::make_unique<TDeviceWatch>(std::move(devices[static_cast<size_t>(i)]), i, count);
    d->view = d->watch->InitialView();
    devices_.push_back(std::move(d));
  }
}

TDeviceHub::~TDeviceHub() {
  *alive_ = false;
  // Stopped already when the program closes; a hub dropped without that
  // gets its devices' short time here.
  if (!stopped_) Stop(std::chrono::milliseconds(500));
}

void TDeviceHub::Start(QObject* context, std::function<void(THubHeard)> onHeard) {
  onHeard_ = std::make_shared<std::function<void(THubHeard)>>(std::move(onHeard));
  context_ = context;
  inbox_ = std::make_shared<TInbox>();
  for (size_t i = 0; i < devices_.size(); ++i) {
    QPointer<QObject> target(context);
    std::weak_ptr<bool> alive = alive_;
    devices_[i]->watch->Start([this, i, target, alive, inbox = inbox_](TDeviceResult result) {
      // From the device's thread to the hub's: the event loop delivers it.
      bool call = false;
      {
        std::lock_guard lock(inbox->mutex);
        inbox->results.emplace_back(i, std::move(result));
        call = !inbox->called;
        inbox->called = true;
      }
      QObject* to = target.data();
      if (!call || !to) return;
      QMetaObject::invokeMethod(
          to,
          [this, alive] {
            const auto a = alive.lock();
            if (a && *a) Deliver();
          },
          Qt::QueuedConnection);
    });
  }
}

bool TDeviceHub::HearWaiting(bool closeWindow) {
  std::vector<std::pair<size_t, TDeviceResult>> results;
  {
    std::lock_guard lock(inbox_->mutex);
    results.swap(inbox_->results);
    // A window with nothing in it closes: the next result calls anew.
    if (results.empty() && closeWindow) inbox_->called = false;
  }
  // Held here: whoever hears may drop the hub.
  const std::shared_ptr<bool> alive = alive_;
  const auto heard = onHeard_;
  for (auto& [i, result] : results) {
    THubHeard h = Hear(i, std::move(result));
    if (*heard) (*heard)(std::move(h));
    if (!*alive) return false;
  }
  return !results.empty();
}

void TDeviceHub::Deliver() {
  if (!HearWaiting(true)) return;
  // Those that come meanwhile wait for the window's end.
  if (!context_) return;
  std::weak_ptr<bool> weak = alive_;
  QTimer::singleShot(KHubWindowMs, context_.data(), [this, weak] {
    const auto a = weak.lock();
    if (a && *a) Deliver();
  });
}

THubHeard TDeviceHub::Hear(size_t i, TDeviceResult result) {
  TDevice& d = *devices_[i];
  THubHeard h;
  h.device = i;
  h.notes = std::move(result.notes);
  h.over = std::move(result.over);
  h.viewChanged = d.view.state != result.view.state || d.view.askingSeconds != result.view.askingSeconds ||
                  d.view.reason != result.view.reason;
  d.view = std::move(result.view);
  const TCycleReading& r = result.reading;
  TDeviceStats& s = d.stats;
  s.recordsMade = std::max(s.recordsMade, result.recordsMade);
  s.recordsLogged = std::max(s.recordsLogged, result.recordsLogged);
  s.recordsLost = std::max(s.recordsLost, result.recordsLost);
  if (r.tried) {
    ++s.fetches;
    s.fetchDurations.Observe(r.fetchSeconds);
    s.up = r.good;
    if (!r.good) ++s.fetchFailures;
    if (r.failure) ++s.failuresByReason[static_cast<size_t>(*r.failure)];
  }
  if (d.alerts) {
    const std::string& url = d.view.url;
    const auto add = [&h, &d](std::vector<TAlertEvent> events) {
      for (TAlertEvent& e : events) {
        e.device = d.view.name;
        h.alerts.push_back(std::move(e));
      }
    };
    if (r.tried) add(d.alerts->Fetch(r.good, r.time, url));
    for (const TChannelValue& c : r.channels) {
      if (!c.ok || !d.alerts->Watches(c.channel)) continue;
      if (c.dataTypeCode == 1) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", c.number / 100.0);
        add(d.alerts->Reading(c.channel, text, c.number / 100.0, "\xB0""C", c.name, r.time));
      }
      else
        add(d.alerts->Reading(c.channel, c.value, c.number, SettingsTextAsShown(c.unit), SettingsTextAsShown(c.name),
                              r.time));
    }
    std::vector<std::string> raised;
    for (const TAlertState& a : d.alerts->States())
      if (a.active) raised.push_back(a.text);
    if (raised != d.view.alertsRaised) h.viewChanged = true;
    d.view.alertsRaised = std::move(raised);
  }
  h.reading = result.reading;
  return h;
}

void TDeviceHub::RequestStop() {
  for (auto& d : devices_) d->watch->RequestStop();
}

std::vector<TDeviceNote> TDeviceHub::Stop(std::chrono::milliseconds within) {
  // The time is given once: a device that did not end then is not waited
  // for again.
  const auto deadline = stopped_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::now() + within;
  stopped_ = true;
  for (auto& d : devices_) d->watch->RequestStop();
  std::vector<TDeviceNote> notes;
  for (auto& d : devices_) {
    if (d->watch->WaitStopped(deadline)) {
      for (TDeviceNote& n : d->watch->CloseNotes()) notes.push_back(std::move(n));
    } else {
      notes.push_back({TDeviceNote::TKind::Error,
                       d->watch->Name() + ": did not end in time; what its data log lacks waits in its journal "
                                          "for the next start",
                       {}});
    }
  }
  // What the devices sent up to their ends (a fetch the stop abandoned
  // among it, as the first device's is said) is heard before their closes
  // are said, not left in a window the program no longer waits for.
  if (inbox_ && *alive_) HearWaiting(false);
  return notes;
}

std::vector<TDeviceView> TDeviceHub::Views() const {
  std::vector<TDeviceView> v;
  for (const auto& d : devices_) v.push_back(d->view);
  return v;
}

int TDeviceHub::Answering() const {
  int n = 0;
  for (const auto& d : devices_)
    if (d->view.state == TDeviceState::Answering) ++n;
  return n;
}

}  // namespace tavlo
