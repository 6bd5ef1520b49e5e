/*
 * Keeps a short history of readings per device and channel, and turns it, with the devices'
 * present state, into cards with a chart for a live page and into JSON. The history is fed from
 * two sides: live cycle readings, and the tail of each device's data log, read once per device and
 * merged with what is already held. Points are placed by wall-clock time counted as if it were
 * UTC, because the log's stamps carry no zone. A series stays sorted by that key, and the
 * trimming, merging, thinning and drawing code relies on it. For a page the series are thinned
 * first, then matched to the device views by position in the list.
 */
#include "publish/DeviceCards.h"

#include <QTimer>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "publish/PublishFormats.h"
#include "text/DoneWithLib.h"
#include "text/RecordLine.h"

namespace tavlo {

namespace {

constexpr double kHourS = 3600;
// In seconds, like the keys of the points. It is both the span a series keeps and the width of the
// chart's time axis.
constexpr double kKeepS = KCardHours * kHourS;
// Readings further apart than this are not joined by a line.
constexpr double kGapS = 5 * 60;

// Gives the shortest text that reads back as the same double, with a "." whatever the locale. An
// infinity or NaN would come out as "inf" or "nan", which JSON does not allow, so DevicesJson
// tests a channel's value before it calls this.
std::string Num(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::string("null");
}

std::string Fixed(double v, int decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// A coordinate with one decimal, appended: a page of a hundred charts has
// tens of thousands of them.
void AppendTenths(std::string& out, double v) {
  // Rounding to whole tenths first keeps the digits and the sign in step: 12.34 becomes 123 and is
  // written "12.3", while -0.04 becomes 0 and is written "0.0" with no minus sign.
  const long long tenths = std::llround(v * 10);
  const unsigned long long a = static_cast<unsigned long long>(tenths < 0 ? -tenths : tenths);
  if (tenths < 0) out += '-';
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, a / 10);
  (void)ec;
  out.append(buf, end);
  out += '.';
  out += static_cast<char>('0' + a % 10);
}

// Repeated multiplication by ten is exact in a double up to 10 to the 22nd, so dividing a logged
// whole number by it adds no error of its own for the decimals a record has. Zero or a negative n
// gives 1.
double Pow10(int n) {
  double p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// A record as read from the log, before its run's header is known to apply.
struct TRawRecord {
  int channel;
  // Wall-clock minutes on the scale of StampMinute; times 60 they are on the scale of WallKey.
  int64_t minute;
  double number;  // the datum with its decimals
  bool plain;     // the datum has no decimal point: it may be hundredths of a degree
  int run;        // index into the runs met in the tail; -1 before the first
};

struct TRunHeader {
  // Bit n stands for channel n. Parameter lines name a channel with one digit, so only bits 0 to 9
  // are ever set.
  uint32_t temperatures = 0;  // channels the parameter lines call temperatures
  std::map<int, TChannelHeader> named;
};

// The smallest int64 stands for "no time", both for a stamp that cannot be decoded and for one
// that names an impossible date. The parts are read as UTC so that no daylight-saving rule shifts
// them and they agree with WallKey.
int64_t StampMinute(std::string_view stamp) {
  TQelStamp q;
  if (!DecodeQelDateTime(stamp, q)) return std::numeric_limits<int64_t>::min();
  const QDateTime t(QDate(q.year, q.month, q.day), QTime(q.hour, q.minute), Qt::UTC);
  return t.isValid() ? t.toSecsSinceEpoch() / 60 : std::numeric_limits<int64_t>::min();
}

// "1: Tture- C milli degrees eg -2215 for -22.15" or "1:  zz": a parameter line.
bool ParameterLine(std::string_view line, int& channel, bool& temperature) {
  // The text after "1: " decides the kind: "1: Tture- C ..." is a temperature, while "1:  zz"
  // leaves " zz" and is not. The outputs are set only when the line is a parameter line.
  if (line.size() < 3 || line[0] < '0' || line[0] > '9' || line[1] != ':' || line[2] != ' ') return false;
  channel = line[0] - '0';
  temperature = line.substr(3).starts_with("Tture");
  return true;
}

}  // namespace

// Takes the date and time as the clock shows them and counts them as UTC, so a reading at 14:30
// local time has a key whose hour of the day is 14, which the chart's hour labels depend on. The
// key is therefore not a true epoch time and must not be compared with msSinceEpoch.
double WallKey(const TDateTime& t) {
  const QDateTime wall(t.date(), t.time(), Qt::UTC);
  return static_cast<double>(wall.toMSecsSinceEpoch()) / 1000.0;
}

// Data type 1 holds hundredths of a degree: a number of 2215 is shown as 22.15 with the text
// "22.15", in °C unless the channel has a unit of its own. Other types keep their number and their
// text unchanged.
TShownValue ShownValue(const TChannelValue& c) {
  if (c.dataTypeCode == 1) {
    const double celsius = c.number / 100.0;
    return {celsius, Fixed(celsius, 2), c.unit.empty() ? "°C" : c.unit};
  }
  return {c.number, c.value, c.unit};
}

// ---- TDeviceSeries ------------------------------------------------------

const TChannelSeries* TDeviceSeries::Channel(int channel) const {
  // The pointer leads into channels_, so it holds only until SeriesFor inserts another channel.
  for (const TChannelSeries& s : channels_)
    if (s.channel == channel) return &s;
  return nullptr;
}

// Finds the channel's series or inserts an empty one at its place, which keeps channels_ in
// channel order for the binary search here. An insertion moves the other series, so a reference
// returned earlier must not be used after a call for a new channel.
TChannelSeries& TDeviceSeries::SeriesFor(int channel, const std::string& name, const std::string& unit) {
  auto it = std::lower_bound(channels_.begin(), channels_.end(), channel,
                             [](const TChannelSeries& s, int c) { return s.channel < c; });
  if (it == channels_.end() || it->channel != channel) it = channels_.insert(it, TChannelSeries{channel, {}, {}, {}});
  // The newest reading names the channel: a changed setting shows at once.
  it->name = name;
  it->unit = unit;
  return *it;
}

// Needs the points sorted by key. The span is counted back from the newest point and not from the
// clock, so a device that has gone silent keeps its last hours. If more than KCardPointsMax points
// are left, the oldest go as well.
void TDeviceSeries::Trim(TChannelSeries& s) {
  if (s.points.empty()) return;
  const double from = s.points.back().key - kKeepS;
  auto keep = std::lower_bound(s.points.begin(), s.points.end(), from,
                               [](const TSeriesPoint& p, double k) { return p.key < k; });
  if (s.points.end() - keep > static_cast<std::ptrdiff_t>(KCardPointsMax))
    keep = s.points.end() - static_cast<std::ptrdiff_t>(KCardPointsMax);
  s.points.erase(s.points.begin(), keep);
}

void TDeviceSeries::Add(const TCycleReading& r) {
  if (!r.Recorded()) return;
  const double key = WallKey(r.time);
  for (const TChannelValue& c : r.channels) {
    // A failed channel leaves a gap in its series. A number that is not finite is kept out because
    // it would spoil the lowest and highest values that scale the chart.
    if (!c.ok || !std::isfinite(c.number)) continue;
    const TShownValue v = ShownValue(c);
    TChannelSeries& s = SeriesFor(c.channel, c.name, v.unit);
    // A reading the log already gave (or one older than the newest: a clock
    // set back) goes where its time says.
    if (!s.points.empty() && key <= s.points.back().key) {
      // The search gives the first point later than this key, so a point with the same key can
      // only be the one just before it. In that case the point already held stays and the new one
      // is dropped; otherwise inserting here keeps the order.
      auto at = std::upper_bound(s.points.begin(), s.points.end(), key,
                                 [](double k, const TSeriesPoint& p) { return k < p.key; });
      if (at != s.points.begin() && (at - 1)->key == key) continue;
      s.points.insert(at, {key, v.value});
    } else {
      s.points.push_back({key, v.value});
    }
    Trim(s);
  }
}

// Returns an empty text when the log was read or does not exist yet, and otherwise says what went
// wrong. It works in passes: read the tail, sort its lines into records and run headers, work out
// what each channel was in its run, then merge the points with the live ones already held.
std::string TDeviceSeries::LoadLogTail(const std::string& path, const std::vector<TChannelInfo>& configured,
                                       double nowKey) {
  if (path.empty()) return std::string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? std::string() : "its data log \"" + path + "\" could not be read: " +
                                                           std::strerror(errno);
  struct stat st{};
  std::string text;
  int64_t from = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Only the last KCardLogTailBytes of a longer log are read, which bounds the time and memory a
    // large log can cost.
    from = st.st_size > KCardLogTailBytes ? st.st_size - KCardLogTailBytes : 0;
    text.resize(static_cast<size_t>(st.st_size - from));
    size_t got = 0;
    // One pread may return less than was asked, so the loop goes on from where it got to. An
    // interrupted call is repeated; an end of file, as when the log has shrunk since fstat, or an
    // error ends the loop, and what was read so far is used.
    while (got < text.size()) {
      const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, from + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  // Taken before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (!S_ISREG(st.st_mode)) return "its data log \"" + path + "\" is not a file";
  if (text.empty() && st.st_size > 0) return "its data log \"" + path + "\" could not be read: " + std::strerror(err);

  // Rounded down, so the minute in which the kept span begins still counts.
  const int64_t fromMinute = static_cast<int64_t>(std::floor((nowKey - kKeepS) / 60.0));
  std::vector<TRawRecord> records;
  std::vector<TRunHeader> runs;
  bool inParameters = false;
  std::string lastStamp;
  int64_t lastMinute = std::numeric_limits<int64_t>::min();
  const char* p = text.data();
  const char* const end = p + text.size();
  // Read from the middle of a line: its rest is no line.
  if (from > 0) {
    // The first line goes even when the cut happens to fall exactly at its start, as the two cases
    // are not told apart. With no line end in the whole tail there is nothing to read.
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    p = nl ? nl + 1 : end;
  }
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    // A last line without its line end is still being written.
    if (!nl) break;
    // The test nl > p comes first so that an empty line does not look at the byte before it, which
    // at the start of the text would lie outside the buffer.
    const char* e = nl > p && nl[-1] == '\r' ? nl - 1 : nl;
    TRecordFields f;
    const char* r = ScanRecordLine(p, e, f);
    // A line is a record only if the scan reaches its very end; anything else is tried as a header
    // line below.
    if (r == e) {
      inParameters = false;
      // Channels stop at 31 because a channel number is used as a bit position in a 32-bit mask
      // and as the low part of a key with 32 places per run.
      if (f.datumDigits > 0 && f.channel <= 31) {
        // Nearly every record has the stamp of the one before it.
        if (f.stamp != lastStamp) {
          lastStamp.assign(f.stamp);
          // A stamp that cannot be decoded is remembered too, with the "no time" value, so all
          // records that carry it are skipped without decoding it again.
          lastMinute = StampMinute(f.stamp);
        }
        const int64_t minute = lastMinute;
        if (minute != std::numeric_limits<int64_t>::min() && minute >= fromMinute)
          records.push_back({static_cast<int>(f.channel), minute,
                             static_cast<double>(f.datumNumber) / Pow10(f.datumDecimals), f.datumDecimals == 0,
                             static_cast<int>(runs.size()) - 1});
      }
    } else {
      const std::string_view line(p, static_cast<size_t>(e - p));
      TChannelHeader h;
      int channel = 0;
      bool temperature = false;
      if (line == "=== Defined data types:") {
        // This line opens a run's header, so the records after it belong to a new entry in runs.
        runs.emplace_back();
        inParameters = false;
      } else if (line == "=== Parameter settings:") {
        inParameters = true;
      } else if (inParameters && ParameterLine(line, channel, temperature)) {
        // The tail may begin inside a header, after its opening line; the settings found there
        // still need a run to belong to.
        if (runs.empty()) runs.emplace_back();
        if (temperature) runs.back().temperatures |= 1u << channel;
      } else if (ParseChannelHeaderLine(line, h)) {
        inParameters = false;
        if (runs.empty()) runs.emplace_back();
        runs.back().named[h.channel] = h;
      } else {
        // Any other line ends the parameter block, so a later line that merely looks like "1: ..."
        // is not taken for a setting.
        inParameters = false;
      }
    }
    p = nl + 1;
  }

  // Records before the first header met belong to a run whose header lies
  // further back: the next run's header most likely says what they were.
  const TRunHeader none;
  auto configuredOf = [&](int channel) -> const TChannelInfo* {
    for (const TChannelInfo& c : configured)
      if (c.channel == channel) return &c;
    return nullptr;
  };
  // What each channel is in each run met (index 0: before the first), told
  // once per run and channel.
  struct TDescribed {
    bool done = false;
    std::string name, unit;
    double scale = 1;
  };
  std::unordered_map<int64_t, TDescribed> described;
  auto describe = [&](const TRawRecord& rec) -> const TDescribed& {
    // Run -1 with channel 3 gives key 3, run 0 with channel 3 gives 35: with channels up to 31 no
    // two pairs share a key. The reference stays valid while other entries are added, as
    // unordered_map does not move its elements.
    TDescribed& d = described[int64_t{rec.run + 1} * 32 + rec.channel];
    if (d.done) return d;
    d.done = true;
    const TRunHeader& run = rec.run >= 0 ? runs[static_cast<size_t>(rec.run)] : runs.empty() ? none : runs.front();
    d.name = "Channel " + std::to_string(rec.channel);
    // A header line that names the channel settles both name and unit, and its numbers are taken
    // as logged, with the scale left at 1.
    if (auto n = run.named.find(rec.channel); n != run.named.end()) {
      d.name = n->second.name;
      d.unit = n->second.unit;
      return d;
    }
    if (const TChannelInfo* c = configuredOf(rec.channel)) {
      d.name = c->name;
      d.unit = c->unit;
    }
    // The scale applies only to a datum without a decimal point: 2215 becomes 22.15, while a datum
    // logged as 22.15 is left alone. A configured unit goes before the °C put in here.
    if (run.temperatures >> rec.channel & 1u) {
      d.scale = 0.01;
      if (d.unit.empty()) d.unit = "°C";
    }
    return d;
  };
  // The log's points per channel, in file order.
  std::map<int, TChannelSeries> read;
  for (const TRawRecord& rec : records) {
    const TDescribed& d = describe(rec);
    TChannelSeries& s = read[rec.channel];
    s.channel = rec.channel;
    s.name = d.name;
    s.unit = d.unit;
    s.points.push_back({static_cast<double>(rec.minute) * 60.0, rec.plain ? rec.number * d.scale : rec.number});
  }
  for (auto& [channel, r] : read) {
    // A stamp names its minute only: the records of one channel in one
    // minute are spread evenly over it, in the order logged.
    for (size_t i = 0; i < r.points.size();) {
      // Finds the stretch i to j of records that share one minute. Three records in the minute
      // that starts at key 600 get the keys 610, 630 and 650, so each stays inside its own minute,
      // which the merge below relies on.
      size_t j = i;
      // Copied out, because the loop that spreads the records overwrites the key it came from.
      const double minute = r.points[i].key;
      while (j < r.points.size() && r.points[j].key == minute) ++j;
      for (size_t k = i; k < j; ++k)
        r.points[k].key = minute + 60.0 * (static_cast<double>(k - i) + 0.5) / static_cast<double>(j - i);
      i = j;
    }
    // Runs of several instances may overlap in time (a clock set back).
    std::stable_sort(r.points.begin(), r.points.end(),
                     [](const TSeriesPoint& a, const TSeriesPoint& b) { return a.key < b.key; });
    TChannelSeries& s = SeriesFor(channel, r.name, r.unit);
    // Readings taken before the log was read may be in it already: a log
    // record of the same minute with the same value is that reading.
    const size_t logged = r.points.size();
    // Live points are appended behind the first `logged` entries while the search covers only
    // those entries. That part stays sorted during the loop, and one live point is not mistaken
    // for the log's copy of another.
    for (const TSeriesPoint& live : s.points) {
      const double minute = std::floor(live.key / 60.0) * 60.0;
      auto it = std::lower_bound(r.points.begin(), r.points.begin() + static_cast<std::ptrdiff_t>(logged), minute,
                                 [](const TSeriesPoint& p, double k) { return p.key < k; });
      bool there = false;
      for (; it != r.points.begin() + static_cast<std::ptrdiff_t>(logged) && it->key < minute + 60 && !there; ++it)
        there = it->value == live.value;
      if (!there) r.points.push_back(live);
    }
    std::stable_sort(r.points.begin(), r.points.end(),
                     [](const TSeriesPoint& a, const TSeriesPoint& b) { return a.key < b.key; });
    s.points = std::move(r.points);
    Trim(s);
  }
  // The configured channels are named as the settings name them now.
  for (const TChannelInfo& c : configured)
    if (const TChannelSeries* s = Channel(c.channel); s && s->unit == c.unit) SeriesFor(c.channel, c.name, c.unit);
  return std::string();
}

// Cuts each series to at most `most` points by splitting its time span into most / 2 equal
// stretches and keeping the lowest and the highest point of each, so short peaks survive where an
// average would flatten them. The stored series is not changed.
std::vector<TChannelSeries> TDeviceSeries::Thinned(size_t most) const {
  std::vector<TChannelSeries> out;
  for (const TChannelSeries& s : channels_) {
    TChannelSeries t{s.channel, s.name, s.unit, {}};
    // Below 2 there would be no stretch to divide the span by, so such a limit returns the series
    // whole.
    if (s.points.size() <= most || most < 2) {
      t.points = s.points;
    } else {
      const size_t buckets = most / 2;
      const double k0 = s.points.front().key, k1 = s.points.back().key;
      const double width = (k1 - k0) / static_cast<double>(buckets);
      size_t i = 0;
      for (size_t b = 0; b < buckets && i < s.points.size(); ++b) {
        // The last stretch has no upper end, so rounding in the width cannot lose the newest
        // point. It also takes all the points when every key is the same and the width is 0.
        const double upTo = b + 1 == buckets ? std::numeric_limits<double>::infinity() : k0 + width * (b + 1);
        size_t lo = i, hi = i;
        for (; i < s.points.size() && s.points[i].key < upTo; ++i) {
          if (s.points[i].value < s.points[lo].value) lo = i;
          if (s.points[i].value > s.points[hi].value) hi = i;
        }
        if (i == lo && i == hi) continue;  // nothing in this stretch
        // The earlier of the two goes first, whichever is the lower, to keep the keys in order. If
        // lowest and highest are the same point, it is added once.
        t.points.push_back(s.points[std::min(lo, hi)]);
        if (lo != hi) t.points.push_back(s.points[std::max(lo, hi)]);
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

// ---- TRecentReadings ----------------------------------------------------

void TRecentReadings::SetDevices(const std::vector<TDeviceView>& views) {
  for (const TDeviceView& v : views) {
    // A device already known keeps its series and is not queued again, so this may be called again
    // with a longer list. Devices missing from the new list are kept.
    if (devices_.count(v.name)) continue;
    TDeviceSeries& d = devices_[v.name];
    if (v.last) d.Add(*v.last);
    queue_.push_back({v.name, v.logPath, v.channels});
  }
}

bool TRecentReadings::LoadNext(double nowKey, std::string& device, std::string& trouble) {
  if (queue_.empty()) return false;
  const TQueued q = std::move(queue_.front());
  // Taken off the queue before the log is read, so a log that gives trouble is not tried again.
  queue_.erase(queue_.begin());
  device = q.device;
  // Reads the log on the calling thread, one device per call. True means a device was dealt with,
  // even if `trouble` has something to say.
  trouble = devices_[q.device].LoadLogTail(q.logPath, q.channels, nowKey);
  if (!trouble.empty()) trouble = q.device + ": " + trouble + "; its chart begins with this run.";
  return true;
}

void TRecentReadings::ReadInTurns(QObject* context,
                                  std::function<void(const std::string& device, const std::string& trouble)> each) {
  // One chain of reads runs at a time; a second call while a read is scheduled does nothing, and
  // its `each` is not kept.
  if (reading_ || queue_.empty()) return;
  reading_ = true;
  // Each log is read in its own turn of the event loop, so other events are handled between two
  // logs. Qt drops the call if `context` is destroyed first; as the lambda holds `this`, this
  // object has to live as long as `context` does.
  QTimer::singleShot(0, context, [this, context, each = std::move(each)]() mutable {
    // Cleared before the read so that the call at the end can schedule the next one.
    reading_ = false;
    std::string device, trouble;
    if (!LoadNext(WallKey(Now()), device, trouble)) return;
    each(device, trouble);
    ReadInTurns(context, std::move(each));
  });
}

// A reading for an unknown device makes its series here. SetDevices would then take that device as
// known and not queue its log, so SetDevices has to come first for the earlier hours to be read.
void TRecentReadings::Add(const TCycleReading& r) { devices_[r.device].Add(r); }

const TDeviceSeries* TRecentReadings::Of(const std::string& device) const {
  auto it = devices_.find(device);
  return it == devices_.end() ? nullptr : &it->second;
}

// The result has one entry per view in the same order, an empty one for a device without a series,
// because DeviceCardsHtml pairs the two lists by index.
std::vector<std::vector<TChannelSeries>> TRecentReadings::ForPage(const std::vector<TDeviceView>& views) const {
  std::vector<std::vector<TChannelSeries>> out;
  for (const TDeviceView& v : views) {
    const TDeviceSeries* d = Of(v.name);
    out.push_back(d ? d->Thinned(KCardPagePoints) : std::vector<TChannelSeries>{});
  }
  return out;
}

// ---- What a card says ---------------------------------------------------

std::string AgeText(int64_t ms) {
  // A negative age, as after a clock set back, also ends here. Further down the ages are rounded
  // down: 119 s reads "1 min ago".
  if (ms < 1000) return "just now";
  const int64_t s = ms / 1000;
  if (s < 60) return std::to_string(s) + " s ago";
  if (s < 3600) return std::to_string(s / 60) + " min ago";
  // Hours run on to 47, so the first age told in days is "2 days ago" and no singular form is
  // needed.
  if (s < 48 * 3600) return std::to_string(s / 3600) + " h ago";
  return std::to_string(s / 86400) + " days ago";
}

TCardState CardState(const TDeviceView& v) {
  switch (v.state) {
    case TDeviceState::Waiting: return {DeviceStateWord(v.state), TCardTone::Quiet};
    case TDeviceState::Answering: return {DeviceStateWord(v.state), TCardTone::Good};
    case TDeviceState::Failing:
      return {std::string(DeviceStateWord(v.state)) + (v.reason.empty() ? "" : ": " + v.reason), TCardTone::Bad};
    case TDeviceState::BackingOff:
      return {std::string(DeviceStateWord(v.state)) + ": asking every " + std::to_string(v.askingSeconds) + " s" +
                  (v.reason.empty() ? "" : " (" + v.reason + ")"),
              TCardTone::Warn};
  }
  return {"", TCardTone::Quiet};
}

const char* CardToneColor(TCardTone tone) {
  switch (tone) {
    case TCardTone::Good: return "#1e8e3e";
    case TCardTone::Bad: return "#d93025";
    case TCardTone::Warn: return "#e37400";
    case TCardTone::Quiet: return "#80868b";
  }
  return "#80868b";
}

const char* CardChannelColor(int channel) {
  // Channel 1, the one nearly every device has, is blue.
  static constexpr const char* kColors[] = {"#1a73e8", "#e8710a", "#188038", "#9334e6",
                                            "#d01884", "#12a4b5", "#b08600", "#5f6368"};
  constexpr int n = sizeof kColors / sizeof kColors[0];
  // The colours repeat after eight channels: channel 9 has the colour of channel 1. Adding n
  // before the second remainder keeps the index from going negative, so channel 0 gets the last
  // colour.
  return kColors[((channel - 1) % n + n) % n];
}

// The fixed word for a state in the JSON, separate from the wording shown on a card.
const char* DeviceStateKey(TDeviceState s) {
  switch (s) {
    case TDeviceState::Waiting: return "waiting";
    case TDeviceState::Answering: return "answering";
    case TDeviceState::Failing: return "failing";
    case TDeviceState::BackingOff: return "backing_off";
  }
  return "";
}

// ---- The live page ------------------------------------------------------

std::string DeviceChartSvg(const std::vector<TChannelSeries>& channels) {
  constexpr double kW = 480, kH = 150, kTop = 16, kBottom = 18, kAxisW = 44;
  // The units in channel order: the first on the left, each further one on
  // an axis of its own on the right.
  std::vector<std::string> units;
  double newest = -std::numeric_limits<double>::infinity();
  for (const TChannelSeries& c : channels) {
    if (c.points.empty()) continue;
    // A series without points adds no unit, so no axis is drawn for it.
    if (std::find(units.begin(), units.end(), c.unit) == units.end()) units.push_back(c.unit);
    newest = std::max(newest, c.points.back().key);
  }
  const double left = kAxisW;
  // Room for one axis is kept on the right even when there is none. With one or two units the plot
  // ends at 480 - 44 = 436, with three at 392.
  const double right = kW - kAxisW * static_cast<double>(std::max<size_t>(1, units.size() > 0 ? units.size() - 1 : 0));
  const double plotH = kH - kTop - kBottom;
  std::string svg = "<svg class=\"chart\" viewBox=\"0 0 " + Num(kW) + " " + Num(kH) +
                    "\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"the last " +
                    std::to_string(KCardHours) + " hours\">";
  svg += "<rect x=\"" + Num(left) + "\" y=\"" + Num(kTop) + "\" width=\"" + Num(right - left) + "\" height=\"" +
         Num(plotH) + "\" fill=\"#fafbfc\" stroke=\"#dadce0\"/>";
  if (units.empty()) {
    svg += "<text x=\"" + Num((left + right) / 2) + "\" y=\"" + Num(kTop + plotH / 2) +
           "\" text-anchor=\"middle\" fill=\"#80868b\">no readings in the last " + std::to_string(KCardHours) +
           " hours</text></svg>";
    return svg;
  }
  // The axis ends at the newest reading of any channel, not at the present time. Its width is
  // always kKeepS, so x does not divide by zero.
  const double t1 = newest, t0 = newest - kKeepS;
  auto x = [&](double key) { return left + (key - t0) / (t1 - t0) * (right - left); };
  // The hours along the bottom.
  for (double h = std::ceil(t0 / kHourS) * kHourS; h <= t1; h += kHourS) {
    // Not under the value axes' numbers.
    if (x(h) < left + 14 || x(h) > right - 14) continue;
    // The keys are wall-clock time, so this is the hour the device's clock showed. Adding 24 where
    // the label is written covers keys before 1970, whose remainder is negative.
    const int64_t hour = static_cast<int64_t>(std::floor(h / kHourS)) % 24;
    char label[8];
    std::snprintf(label, sizeof label, "%02d:00", static_cast<int>((hour + 24) % 24));
    svg += "<line x1=\"" + Fixed(x(h), 1) + "\" y1=\"" + Num(kTop) + "\" x2=\"" + Fixed(x(h), 1) + "\" y2=\"" +
           Num(kTop + plotH) + "\" stroke=\"#eceef1\"/><text x=\"" + Fixed(x(h), 1) + "\" y=\"" + Num(kH - 6) +
           "\" text-anchor=\"middle\" font-size=\"10\" fill=\"#5f6368\">" + label + "</text>";
  }
  for (size_t u = 0; u < units.size(); ++u) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (const TChannelSeries& c : channels)
      if (c.unit == units[u])
        for (const TSeriesPoint& p : c.points)
          if (p.key >= t0) {
            lo = std::min(lo, p.value);
            hi = std::max(hi, p.value);
          }
    // Holds when no point of this unit lies in the span shown: lo is then still above hi. The step
    // after it widens the zero range to -1 to 1.
    if (!(lo <= hi)) lo = hi = 0;
    // A flat line has no height to scale by. A steady 21.5 gets the range 20.5 to 22.5, and with
    // the padding 20.34 to 22.66.
    if (hi - lo < 1e-9) {
      lo -= 1;
      hi += 1;
    }
    const double pad = (hi - lo) * 0.08;
    lo -= pad;
    hi += pad;
    // SVG counts y downwards, so the highest value lies at the top edge of the plot.
    auto y = [&](double v) { return kTop + (hi - v) / (hi - lo) * plotH; };
    const double ax = u == 0 ? left : right + kAxisW * static_cast<double>(u - 1);
    const char* anchor = u == 0 ? "end" : "start";
    const double tx = u == 0 ? ax - 4 : ax + 4;
    // Ticks on round numbers: 1, 2 or 5 times a power of ten, three to six of them.
    const double raw = (hi - lo) / 4;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    // For the range 20.34 to 22.66 a quarter is 0.58 and the power of ten 0.1; the ratio 5.8 picks
    // the step 0.5, which puts ticks at 20.5, 21.0, 21.5, 22.0 and 22.5.
    const double step = raw / magnitude < 1.5 ? magnitude : raw / magnitude < 3.5 ? 2 * magnitude : 5 * magnitude;
    // As many decimals as the step needs: 0.5 gives one, 20 gives none. The small addition keeps a
    // logarithm that falls just short of a whole number from costing an extra decimal.
    const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
    for (double v = std::ceil(lo / step) * step; v <= hi; v += step) {
      // Adding up steps can leave a tiny remainder or a minus sign at zero; anything nearer to
      // zero than half a step is written as plain zero.
      svg += "<text x=\"" + Num(tx) + "\" y=\"" + Fixed(y(v) + 3, 1) + "\" text-anchor=\"" + anchor +
             "\" font-size=\"10\" fill=\"#5f6368\">" + Fixed(std::abs(v) < step / 2 ? 0.0 : v, decimals) + "</text>";
      // Only the first axis draws lines across the plot, as the ticks of the others fall at other
      // heights.
      if (u == 0)
        svg += "<line x1=\"" + Num(left) + "\" x2=\"" + Num(right) + "\" y1=\"" + Fixed(y(v), 1) + "\" y2=\"" +
               Fixed(y(v), 1) + "\" stroke=\"#eceef1\"/>";
    }
    if (!units[u].empty())
      svg += "<text x=\"" + Num(tx) + "\" y=\"" + Num(kTop - 5) + "\" text-anchor=\"" + anchor +
             "\" font-size=\"10\" font-weight=\"bold\" fill=\"#5f6368\">" + EscapeHtml(units[u]) + "</text>";
    for (const TChannelSeries& c : channels) {
      const char* colour = CardChannelColor(c.channel);
      if (c.unit != units[u] || c.points.empty()) continue;
      std::string line;
      double last = -std::numeric_limits<double>::infinity();
      auto flush = [&] {
        // Points are separated by a blank, so a blank means at least two of them and a line can be
        // drawn. A single point between two gaps would be invisible as a polyline and becomes a
        // dot.
        if (line.find(' ') != std::string::npos)
          svg += "<polyline fill=\"none\" stroke=\"" + std::string(colour) +
                 "\" stroke-width=\"1.5\" points=\"" + line + "\"/>";
        else if (!line.empty())
          svg += "<circle r=\"1.5\" fill=\"" + std::string(colour) + "\" cx=\"" +
                 line.substr(0, line.find(',')) + "\" cy=\"" + line.substr(line.find(',') + 1) + "\"/>";
        line.clear();
      };
      for (const TSeriesPoint& p : c.points) {
        if (p.key < t0) continue;
        // With `last` at minus infinity the first point passes this test too, which does nothing
        // because no line has been gathered yet.
        if (p.key - last > kGapS) flush();
        if (!line.empty()) line += ' ';
        AppendTenths(line, x(p.key));
        line += ',';
        AppendTenths(line, y(p.value));
        last = p.key;
      }
      flush();
    }
  }
  return svg + "</svg>";
}

// Builds one card per view. The names, units, reasons and alert texts come from settings or
// devices, so each is escaped before it goes into the markup.
std::string DeviceCardsHtml(const std::vector<TDeviceView>& views,
                            const std::vector<std::vector<TChannelSeries>>& series, int64_t nowMs) {
  std::string h = "<section id=\"devices\">\n";
  for (size_t i = 0; i < views.size(); ++i) {
    const TDeviceView& v = views[i];
    const TCardState state = CardState(v);
    h += "<article class=\"card\" id=\"device-" + EscapeHtml(v.name) + "\">\n<div class=\"top\"><h2>" +
         EscapeHtml(v.name) + "</h2><span class=\"state\" style=\"color:" + CardToneColor(state.tone) +
         "\">&#9679; " + EscapeHtml(state.text) + "</span></div>\n<div class=\"values\">";
    if (v.last && !v.last->channels.empty()) {
      for (const TChannelValue& c : v.last->channels) {
        const TShownValue s = ShownValue(c);
        // A failed channel shows a dash in place of its value, with the reason as the tooltip.
        h += "<div class=\"val\"" + (c.ok ? std::string() : " title=\"" + EscapeHtml(c.reason) + "\"") +
             "><span class=\"num\">" + (c.ok ? EscapeHtml(s.text) : std::string("&#8212;")) +
             "</span> <span class=\"unit\">" + EscapeHtml(s.unit) + "</span><div class=\"name\">" +
             EscapeHtml(c.name) + "</div></div>";
      }
    } else {
      for (const TChannelInfo& c : v.channels)
        h += "<div class=\"val\"><span class=\"num\">&#8212;</span> <span class=\"unit\">" + EscapeHtml(c.unit) +
             "</span><div class=\"name\">" + EscapeHtml(c.name) + "</div></div>";
    }
    // Both times here are true epoch milliseconds, unlike the wall-clock keys of the chart.
    h += "</div>\n<p class=\"age\">" +
         (v.last ? "read " + AgeText(nowMs - v.last->msSinceEpoch) : std::string("no reading yet")) + "</p>\n";
    if (!v.alertsRaised.empty()) {
      h += "<ul class=\"alerts\">";
      for (const std::string& a : v.alertsRaised) h += "<li>" + EscapeHtml(a) + "</li>";
      h += "</ul>\n";
    }
    // Declared outside the choice below so that `chart` can refer to it for the rest of the pass;
    // a view with no entry in `series` gets an empty chart.
    const std::vector<TChannelSeries> none;
    const std::vector<TChannelSeries>& chart = i < series.size() ? series[i] : none;
    h += DeviceChartSvg(chart) + "\n<div class=\"legend\">";
    for (size_t n = 0; n < chart.size(); ++n)
      h += "<span><i style=\"background:" + std::string(CardChannelColor(chart[n].channel)) + "\"></i>" + EscapeHtml(chart[n].name) +
           (chart[n].unit.empty() ? "" : " (" + EscapeHtml(chart[n].unit) + ")") + "</span>";
    h += "</div>\n</article>\n";
  }
  return h + "</section>\n";
}

// Builds an array with one object per view, in order. A missing reason or last reading is written
// as null, so every object has the same keys.
std::string DevicesJson(const std::vector<TDeviceView>& views) {
  std::string j = "[";
  for (size_t i = 0; i < views.size(); ++i) {
    const TDeviceView& v = views[i];
    if (i > 0) j += ",";
    j += "{\"name\":" + JsonString(v.name) + ",\"url\":" + JsonString(v.url) + ",\"state\":\"" +
         DeviceStateKey(v.state) + "\",\"reason\":" + (v.reason.empty() ? "null" : JsonString(v.reason)) +
         ",\"every_seconds\":" + std::to_string(v.everySeconds) +
         ",\"asking_seconds\":" + std::to_string(v.askingSeconds) +
         ",\"failures_in_row\":" + std::to_string(v.failuresInRow) + ",\"alerts\":[";
    for (size_t a = 0; a < v.alertsRaised.size(); ++a) j += (a > 0 ? "," : "") + JsonString(v.alertsRaised[a]);
    j += "],\"last_reading\":";
    if (!v.last) {
      j += "null}";
      // The text just added has closed the device's object already, so the closing brackets at the
      // end of the pass must be skipped.
      continue;
    }
    const TCycleReading& r = *v.last;
    // Seconds with the milliseconds as a fraction: 1700000000123 becomes 1700000000.123.
    j += "{\"timestamp_seconds\":" + Num(static_cast<double>(r.msSinceEpoch) / 1000.0) +
         ",\"local_time\":" + JsonString(r.time.toString("yyyy-MM-dd HH:mm:ss").toStdString()) +
         ",\"cycle\":" + std::to_string(r.cycle) + ",\"channels\":[";
    for (size_t c = 0; c < r.channels.size(); ++c) {
      const TChannelValue& ch = r.channels[c];
      const TShownValue s = ShownValue(ch);
      j += std::string(c > 0 ? "," : "") + "{\"channel\":" + std::to_string(ch.channel) +
           ",\"name\":" + JsonString(ch.name) + ",\"unit\":" + JsonString(s.unit);
      // "value" is the scaled number a card shows, 22.15 for a type 1 number of 2215, while
      // "logged" is the reading's own text. JSON has no infinity or NaN, so such a number is given
      // as null like a failed channel.
      if (ch.ok && std::isfinite(s.value))
        j += ",\"value\":" + Num(s.value) + ",\"logged\":" + JsonString(ch.value);
      else
        j += ",\"value\":null,\"reason\":" + JsonString(ch.reason);
      j += "}";
    }
    j += "]}}";
  }
  return j + "]";
}

}  // namespace tavlo
