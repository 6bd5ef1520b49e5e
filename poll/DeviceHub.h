#pragma once
// The devices of the devices/ folder together, as the program's own thread
// sees them: each device's results brought over from its thread, its alerts
// decided, its counts kept for the published endpoints, and how it stands.
//
// The hub never speaks: what it hears comes back as a THubHeard (the notes
// to say, the alert events, the kinds of trouble that are over) for the
// caller to say, run and show. Results arrive through the event loop of the
// thread the hub was started on, one at a time, so nothing here is locked
// but the inbox they wait in.
//
// That thread is woken once for the results of a window, not once for each:
// a result that finds the hub idle is heard at once, and those that come
// after it within KHubWindowMs are heard together when the window ends. A
// hundred devices then wake the program's thread a few times a second, not
// seventeen, and a single device's result is heard no later than before;
// no result waits longer than the window.
#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alert/AlertEngine.h"
#include "poll/DeviceWatch.h"
#include "poll/FetchOutcome.h"

namespace tavlo {

inline constexpr int KHubWindowMs = 500;

// What one device has done so far, for the published counters.
struct TDeviceStats {
  int64_t fetches = 0;
  int64_t fetchFailures = 0;
  int64_t recordsMade = 0, recordsLogged = 0, recordsLost = 0;
  bool up = false;
  std::array<int64_t, KFetchFailures.size()> failuresByReason{};
  TFetchDurations fetchDurations;
};

struct THubHeard {
  size_t device = 0;  // its index in the hub
  TCycleReading reading;
  std::vector<TDeviceNote> notes;
  std::vector<TAlertEvent> alerts;  // each with its device's name
  std::vector<std::string> over;    // kind-key prefixes whose trouble is over
  bool viewChanged = false;         // its state or its pace changed
};

class TDeviceHub {
public:
  explicit TDeviceHub(std::vector<TDeviceSettings> devices);
  ~TDeviceHub();
  TDeviceHub(const TDeviceHub&) = delete;
  TDeviceHub& operator=(const TDeviceHub&) = delete;

  // Starts every device. Each result is heard on the thread of `context`
  // (through its event loop) and handed to `onHeard`.
  void Start(QObject* context, std::function<void(THubHeard)> onHeard);
  // Ends every device within `within`: a fetch under way is abandoned, each
  // device writes its lines to its data log. Returns what their closes said,
  // and a line for each device that did not end in time.
  std::vector<TDeviceNote> Stop(std::chrono::milliseconds within);
  // Asks every device to end, at once, without waiting.
  void RequestStop();

  size_t Count() const { return devices_.size(); }
  const TDeviceSettings& Settings(size_t i) const { return devices_[i]->watch->Settings(); }
  const TDeviceView& View(size_t i) const { return devices_[i]->view; }
  std::vector<TDeviceView> Views() const;
  const TDeviceStats& Stats(size_t i) const { return devices_[i]->stats; }
  const TAlertEngine* Alerts(size_t i) const { return devices_[i]->alerts.get(); }
  // Devices whose last due fetch gave a page.
  int Answering() const;

  // Takes a result as if its device's thread had sent it (the event loop's
  // side of Start).
  THubHeard Hear(size_t i, TDeviceResult result);

  struct TInbox;

private:
  // Hears every result waiting in the inbox, then keeps the window open.
  void Deliver();
  // Hears every result waiting in the inbox; false when there was none (the
  // window then closes if `closeWindow`) or the hub was dropped meanwhile.
  bool HearWaiting(bool closeWindow);

  struct TDevice {
    std::unique_ptr<TDeviceWatch> watch;
    TDeviceView view;
    TDeviceStats stats;
    std::unique_ptr<TAlertEngine> alerts;
  };
  std::vector<std::unique_ptr<TDevice>> devices_;
  bool stopped_ = false;
  std::shared_ptr<TInbox> inbox_;
  QPointer<QObject> context_;
  std::shared_ptr<std::function<void(THubHeard)>> onHeard_;
  // Guards the results sent after the hub is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavlo
