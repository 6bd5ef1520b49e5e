#pragma once
// One device of the devices/ folder, watched on its own: its settings, its
// fetches, its record lines on their way to its own data log, and how it
// stands.
//
// Each device fetches on a thread of its own, so a device that never
// answers, answers slowly or fails holds no other device, no window and no
// cycle of the first device: its thread waits for the device and nothing
// else does. The thread owns everything that touches the device's folder
// (the journal, the data log, the page copy), so a slow disk holds only its
// own device as well. What a fetch came to goes back to the caller as one
// value (TDeviceResult: the reading, the notes to say, how the device stands
// now), through the callback given to Start, which runs on the device's
// thread; the caller takes it to its own thread and says the notes.
//
// The first fetch of device k of n comes k/n of its interval after the start,
// so devices on one host are not all asked at once. After KBackoffAfter
// failed fetches in a row a device is asked at twice its interval, doubling
// with each further failure up to ten intervals or five minutes, whichever
// is less (never less than its interval); its first good fetch brings its
// interval back. Each change is said once.
//
// Record lines keep the data log's layout exactly; the cycle count they carry
// is the device's own count of due fetches. Lines are journaled before
// anything else sees them, and go to the data log when 30 wait (as the first
// device's do) and at the stop.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alert/AlertRules.h"
#include "datalog/Harvest.h"
#include "decode/Channels.h"
#include "platform/HttpClient.h"
#include "poll/CycleReading.h"

namespace tavlo {

// Failed fetches in a row before a device is asked less often.
inline constexpr int KBackoffAfter = 3;
inline constexpr int KBackoffIntervalsMax = 10;
inline constexpr int KBackoffSecondsMax = 300;
inline constexpr int KDeviceEveryMax = 86400;

// A device as its file configures it.
struct TDeviceSettings {
  std::string name;  // the file's name without ".ini"
  std::string file;  // where it was read from, for messages
  std::string ipAddr, page = "index.htm";
  uint8_t whereFmtCodeIsInPageWatched = 4;  // counted from 0
  int everySeconds = 6;
  // As the run header lists them for channels 0 to 3.
  std::array<uint8_t, 8> dataTypeCodes{1, 1, 1, 1, 1, 1, 1, 1};
  TChannelsSettings channels;
  TAlertRules alerts;
  THttpOptions device;
};

// The interval a device is asked at after `failuresInRow` failed fetches.
int AskingSeconds(int everySeconds, int failuresInRow);

// What one fetch of a device's page gave, read as the device's settings say:
// channel 1 cut by position from a format-code page (when [Channels] does
// not name it), every named channel, and the record lines, stamped `when`
// with `cycle`. `notes` gets what is news about the page (a format-code
// line it lacks). No I/O: --once uses it as the watch does.
struct TPageNotes {
  bool noFmtCode = false;  // the page has no format-code line, and named channels read it
  // Channels whose reading was rounded to what a record holds, each with
  // what to say of it ("channel 3 (P_Grid): 557.33000000000004 has ...").
  std::vector<std::pair<int, std::string>> rounded;
};
TCycleReading ReadDevicePage(const TDeviceSettings& settings, const std::string& page, const TDateTime& when,
                             int64_t cycle, TPageNotes* notes = nullptr);

// The failed channels of a reading in one text ("channel 3 (Humidity): no
// match; channels 4 (A), 5 (B): not a number"), empty when none failed.
std::string FailedChannelsText(const TCycleReading& reading);

// A note for the caller to say on its message road.
struct TDeviceNote {
  enum class TKind { Error, FetchFailure, Notice } kind = TKind::Error;
  std::string text;  // begins with the device's name
  std::string kindKey;  // the message kind: it carries the device
};

struct TDeviceResult {
  TCycleReading reading;
  std::vector<TDeviceNote> notes;
  TDeviceView view;  // how the device stands after it
  // Kinds of this device's trouble that are over (its fetches work again):
  // every kind whose key begins with one of these.
  std::vector<std::string> over;
  // Its record lines so far: made, and in its data log.
  int64_t recordsMade = 0, recordsLogged = 0, recordsLost = 0;
};

class TDeviceWatch {
public:
  // Device `index` of `count`, for spreading the first fetches.
  TDeviceWatch(TDeviceSettings settings, int index, int count);
  ~TDeviceWatch();
  TDeviceWatch(const TDeviceWatch&) = delete;
  TDeviceWatch& operator=(const TDeviceWatch&) = delete;

  const TDeviceSettings& Settings() const { return settings_; }
  const std::string& Name() const { return settings_.name; }
  // Its folder inside the working folder, and its data log there.
  std::string Folder() const { return settings_.name; }
  std::string LogPath() const { return settings_.name + "/" + KDataLogFileName; }

  // Starts its thread: the journal's recovery, the run's header, then a
  // fetch whenever one is due. `onResult` runs on that thread, once per
  // fetch and once for the start (a result with no fetch tried).
  void Start(std::function<void(TDeviceResult)> onResult);

  // Asks the thread to end: a fetch under way is abandoned at once. Returns
  // at once; Stopped() says when the thread has flushed and closed.
  void RequestStop();
  // Waits for the thread until `deadline`; true when it ended. A thread that
  // did not end in time is left to end on its own (its journal keeps what
  // the data log lacks), and its notes of the close are not said.
  bool WaitStopped(std::chrono::steady_clock::time_point deadline);
  // What its close said (lines left waiting or lost), once it has stopped.
  std::vector<TDeviceNote> CloseNotes();

  // The view before any fetch.
  TDeviceView InitialView() const;
  // The channels a device's view lists, in channel order.
  static std::vector<TChannelInfo> ConfiguredChannels(const TDeviceSettings& s, bool channel1Read);

  struct TShared;

private:
  TDeviceSettings settings_;
  std::chrono::milliseconds firstDelay_{0};
  std::shared_ptr<TShared> shared_;
  std::thread thread_;
};

// The name a device file gives, or why it cannot be one.
bool IsDeviceName(const std::string& name);

}  // namespace tavlo
