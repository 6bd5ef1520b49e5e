#pragma once
// The devices at a glance, as the devices window and the live page show them:
// a card per device with its name, each channel's latest value, how old that
// is, how the device stands and a chart of its last hours.
//
// The chart's points are kept here, per device and channel, bounded in time
// (KCardHours) and in number (KCardPointsMax a channel). At start they come
// from the tail of the device's own data log, so a chart is never empty after
// a restart; from then on from each recorded fetch.
//
// Times are keys in seconds of wall-clock time: the local time a record's
// stamp names, read as if it were UTC (as the history viewer does), so that
// the logged minutes and the live readings share one axis that reads as the
// user's clock, daylight saving or not.
//
// Plain values and routines: no window; the log is only ever read.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "poll/CycleReading.h"

class QObject;

namespace tavlo {

inline constexpr int KCardHours = 6;
// Six hours of a reading every 6 s is 3600 points; a device asked every
// second keeps its last hour and a bit.
inline constexpr size_t KCardPointsMax = 4000;
// The most of a data log read at start: six hours of eight channels every
// 6 s are about 0.7 MB of record lines.
inline constexpr int64_t KCardLogTailBytes = 2 << 20;
// The page's charts are drawn with at most this many points a channel.
inline constexpr size_t KCardPagePoints = 240;

struct TSeriesPoint {
  double key = 0;  // wall-clock seconds (see above)
  double value = 0;
};

struct TChannelSeries {
  int channel = 0;
  std::string name, unit;  // UTF-8 or Latin-1, as the device's settings or log hold them
  std::vector<TSeriesPoint> points;  // oldest first
};

// The value a channel shows: its number in its unit. A cut channel-1 datum
// of data type 1 is hundredths of a degree: it shows in °C.
struct TShownValue {
  double value = 0;
  std::string text;  // as it is shown: the number as logged, or in °C with two decimals
  std::string unit;
};
TShownValue ShownValue(const TChannelValue& c);

// The key of a wall-clock time.
double WallKey(const TDateTime& t);

// One device's recent points.
class TDeviceSeries {
public:
  // Reads the last KCardLogTailBytes of the log and keeps its record lines
  // of the last KCardHours before `nowKey`, each channel named as the header
  // of its run names it (or as `configured` does, for a run whose header lies
  // before what was read). A stamp names a minute only: the records of one
  // channel in one minute are spread evenly over it. Returns the empty text,
  // or why the log could not be read; a log that does not exist yet is no
  // trouble.
  std::string LoadLogTail(const std::string& path, const std::vector<TChannelInfo>& configured, double nowKey);
  // A recorded fetch's readings that have a number.
  void Add(const TCycleReading& r);

  const std::vector<TChannelSeries>& Channels() const { return channels_; }
  const TChannelSeries* Channel(int channel) const;
  // The same with at most `most` points a channel, the lowest and highest of
  // each stretch of time kept, for a chart that has no more pixels.
  std::vector<TChannelSeries> Thinned(size_t most) const;

private:
  TChannelSeries& SeriesFor(int channel, const std::string& name, const std::string& unit);
  void Trim(TChannelSeries& s);
  std::vector<TChannelSeries> channels_;  // in channel order
};

// Every device's recent points, by name. The logs of new devices are read
// one a call of LoadNext, so that a caller on the GUI thread can read many
// devices' logs one turn of its event loop at a time; readings that come
// before a device's log was read are kept, and the log then adds what came
// before them.
class TRecentReadings {
public:
  // Takes the devices not seen before (with their last readings) and puts
  // their logs in line to be read.
  void SetDevices(const std::vector<TDeviceView>& views);
  // Reads the next log in line; false when none was left. `device` names
  // the device it was for; `trouble` is empty, or what went wrong, beginning
  // with the device's name.
  bool LoadNext(double nowKey, std::string& device, std::string& trouble);
  bool Loading() const { return !queue_.empty(); }
  // Reads the logs in line one a turn of the event loop of `context`'s
  // thread, each told to `each`, until none is left; nothing more while
  // that goes on already. `context` must not outlive this object.
  void ReadInTurns(QObject* context, std::function<void(const std::string& device, const std::string& trouble)> each);
  void Add(const TCycleReading& r);
  const TDeviceSeries* Of(const std::string& device) const;
  // In the order of `views`, thinned for the page.
  std::vector<std::vector<TChannelSeries>> ForPage(const std::vector<TDeviceView>& views) const;

private:
  struct TQueued {
    std::string device, logPath;
    std::vector<TChannelInfo> channels;
  };
  std::map<std::string, TDeviceSeries> devices_;
  std::vector<TQueued> queue_;  // oldest first
  bool reading_ = false;        // ReadInTurns is under way
};

// ---- What a card says ---------------------------------------------------

// "12 s ago", "3 min ago", "2 h ago", "4 days ago"; "just now" under a second.
std::string AgeText(int64_t ms);

enum class TCardTone { Good, Bad, Warn, Quiet };
struct TCardState {
  std::string text;  // "answering", "failing: connection refused", "backing off: asking every 48 s"
  TCardTone tone = TCardTone::Quiet;
};
TCardState CardState(const TDeviceView& v);
// The tone's colour as #rrggbb.
const char* CardToneColor(TCardTone tone);
// The colour of a channel's line and name, as #rrggbb: the same channel has
// the same colour on every card, in the window and on the page.
const char* CardChannelColor(int channel);
// The word for the state in JSON: "waiting", "answering", "failing", "backing_off".
const char* DeviceStateKey(TDeviceState s);

// ---- The live page ------------------------------------------------------

// The cards' style sheet, added to the page's when it shows cards.
inline constexpr const char* KDeviceCardsCss =
    "#devices{display:grid;grid-template-columns:repeat(auto-fill,minmax(340px,1fr));gap:14px;margin:1em 0}\n"
    ".card{background:#fff;border:1px solid #dadce0;border-radius:10px;padding:12px 14px;"
    "box-shadow:0 1px 2px rgba(0,0,0,.06)}\n"
    ".card .top{display:flex;justify-content:space-between;align-items:baseline;gap:8px}\n"
    ".card h2{margin:0;font-size:1.15em}.card .state{font-size:.9em;font-weight:600}\n"
    ".card .values{display:flex;flex-wrap:wrap;gap:4px 22px;margin:8px 0 2px}\n"
    ".card .num{font-size:1.9em;font-weight:600}.card .unit{color:#5f6368}\n"
    ".card .name{color:#5f6368;font-size:.85em}.card .age{color:#80868b;font-size:.85em;margin:2px 0}\n"
    ".card .alerts{color:#d93025;font-weight:600;margin:4px 0;padding-left:1.2em}\n"
    ".card .chart{width:100%;height:150px;display:block}\n"
    ".card .legend{font-size:.8em;color:#5f6368}.card .legend span{margin-right:12px}\n"
    ".card .legend i{display:inline-block;width:10px;height:3px;margin-right:4px;vertical-align:middle}\n";

// The cards as HTML (a <section>), each with its chart as inline SVG; every
// text from outside escaped. `series` in the order of `views` (missing ones
// draw no chart); ages counted to `nowMs`.
std::string DeviceCardsHtml(const std::vector<TDeviceView>& views,
                            const std::vector<std::vector<TChannelSeries>>& series, int64_t nowMs);
// The chart of one card as an <svg> element: a line per channel over the last
// KCardHours up to its newest point, the first unit on an axis on the left,
// the second on the right, and each further unit on an axis of its own beside
// that one (as the history viewer does); channels of one unit share its axis.
std::string DeviceChartSvg(const std::vector<TChannelSeries>& channels);
// The "devices" list of /readings.json, as a JSON array.
std::string DevicesJson(const std::vector<TDeviceView>& views);

}  // namespace tavlo
