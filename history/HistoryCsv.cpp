#include "history/HistoryCsv.h"

#include <QDateTime>
#include <QTimeZone>
#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <ctime>
#include <optional>
#include <array>
#include <unordered_map>
#include <string>

#include "history/HistoryOutput.h"
#include "text/RecordLine.h"

namespace tavlo {

namespace {

// A name or unit from the log's header, quoted where a spreadsheet would
// otherwise cut or misread it.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

void OffsetText(int seconds, char* text) {
  const int a = seconds < 0 ? -seconds : seconds;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", seconds < 0 ? '-' : '+', a / 3600 % 100, a / 60 % 60);
  std::memcpy(text, buf, 6);
}

int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The C library's offset at a UTC second, from what it read of the zone.
std::optional<int> OffsetAt(int64_t utc) {
  const time_t t = static_cast<time_t>(utc);
  struct tm parts;
  if (!::localtime_r(&t, &parts)) return std::nullopt;
  return static_cast<int>(parts.tm_gmtoff);
}

// A change of offset is at most this much (two hours, where a zone has that)
// and changes of offset lie far further apart than a day.
constexpr int64_t kMargin = 2 * 3600 + 60;

// The one offset from UTC that every local second of [wall, wall + span)
// has, or nothing where a change of offset is near: wall-clock seconds from
// 1970 as if there were no zone.
std::optional<int> SteadyOffset(int64_t wall, int64_t span, int guess) {
  int offset = guess;
  for (int round = 0;; ++round) {
    const std::optional<int> at = OffsetAt(wall - offset);
    if (!at) return std::nullopt;
    if (*at == offset) break;
    if (round == 3) return std::nullopt;
    offset = *at;
  }
  // The same offset from a while before to a while after, in UTC: each of
  // the local seconds is one UTC second, and no other.
  const int64_t utc = wall - offset;
  if (OffsetAt(utc - kMargin) != offset || OffsetAt(utc + span + kMargin) != offset) return std::nullopt;
  return offset;
}

// Where the rows go: the file (or stdout, "-", for a pipe), written by a
// thread of its own while the next buffer is made, so that making rows
// never waits for the disk. Two buffers take turns; a write that fails is
// said at the next hand-over or at the end.
class TCsvSink {
public:
  // Written in pieces of nearly 4 MB: each write past the page cache costs
  // about as much whatever its size (a request to the disk, on a virtual
  // machine a trip out of it), so a quarter as many as of 1 MB save CPU
  // time. The 64 KB short of 4 MB hold the row that goes beyond, so that a
  // buffer takes two huge pages, not three.
  static constexpr size_t kFill = (4 << 20) - (64 << 10);

  TCsvSink(size_t slack) : room_((kFill + slack + THistoryOutput::kBlock) / THistoryOutput::kBlock * THistoryOutput::kBlock) {
    static_assert(kFill % THistoryOutput::kBlock == 0);
    // In huge pages, as the records are: a thousand page faults fewer.
    for (THugeArray<char>& b : buffers_) b.resize(room_);
  }
  ~TCsvSink() { Stop(); }

  std::string Begin(const std::string& path) {
    toStdout_ = path == "-";
    if (!toStdout_) {
      if (std::string why = file_.Begin(path); !why.empty()) return why;
      file_.PreferDirect();
    }
    writer_ = std::thread([this] { Run(); });
    return std::string();
  }
  // The buffer being filled.
  char* Buffer() { return buffers_[filling_].begin(); }
  // Hands over the first kFill bytes of the buffer, of `used`; returns where
  // the next buffer goes on (the bytes beyond are moved to its start), or
  // nullptr when a write failed (Error says why).
  char* HandOver(size_t used) {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return pending_ == SIZE_MAX || !error_.empty(); });
    if (!error_.empty()) return nullptr;
    pending_ = filling_;
    ready_.notify_one();
    lock.unlock();
    const int next = 1 - filling_;
    std::memcpy(buffers_[size_t(next)].begin(), buffers_[size_t(filling_)].begin() + kFill, used - kFill);
    filling_ = next;
    return Buffer() + (used - kFill);
  }
  // Writes the last `used` bytes and commits the file.
  std::string Finish(size_t used) {
    Stop();
    if (!error_.empty()) return error_;
    if (std::string why = Write(Buffer(), used); !why.empty()) return why;
    if (!toStdout_) return file_.Commit();
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return std::strerror(errno ? errno : EIO);
    return std::string();
  }
  const std::string& Error() const { return error_; }

private:
  std::string Write(const char* data, size_t size) {
    if (!toStdout_) return file_.Write(data, size);
    if (size > 0 && std::fwrite(data, 1, size, stdout) != size) return std::strerror(errno);
    return std::string();
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      ready_.wait(lock, [this] { return pending_ != SIZE_MAX || stop_; });
      if (pending_ == SIZE_MAX) return;
      const size_t which = pending_;
      lock.unlock();
      std::string why = Write(buffers_[which].begin(), kFill);
      lock.lock();
      if (!why.empty()) error_ = std::move(why);
      pending_ = SIZE_MAX;
      idle_.notify_one();
      if (!error_.empty()) return;
    }
  }
  // Waits for the writer to finish what it has and ends it.
  void Stop() {
    if (!writer_.joinable()) return;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      idle_.wait(lock, [this] { return pending_ == SIZE_MAX || !error_.empty(); });
      stop_ = true;
      ready_.notify_one();
    }
    writer_.join();
  }

  const size_t room_;
  THugeArray<char> buffers_[2];
  int filling_ = 0;
  bool toStdout_ = false;
  THistoryOutput file_;
  std::thread writer_;
  std::mutex mutex_;
  std::condition_variable ready_, idle_;
  size_t pending_ = SIZE_MAX;  // the buffer being written
  bool stop_ = false;
  std::string error_;
};

// A text copied whole in one move when it is short (nearly always): the
// buffer has room beyond the row for the bytes past its end.
struct TPiece {
  static constexpr size_t kShort = 32;
  std::string text;
  char* CopyTo(char* p) const {
    if (text.size() <= kShort) std::memcpy(p, padded, kShort);
    else std::memcpy(p, text.data(), text.size());
    return p + text.size();
  }
  void Set(std::string t) {
    text = std::move(t);
    std::memset(padded, 0, sizeof padded);
    std::memcpy(padded, text.data(), std::min(text.size(), sizeof padded));
  }
  char padded[kShort];
};

char* Put(char* p, const std::string& s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

template <size_t N>
char* Put(char* p, const char (&s)[N]) {
  std::memcpy(p, s, N - 1);
  return p + N - 1;
}

constexpr char kTwoDigits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// A channel or a run: nearly always one or two digits.
[[gnu::always_inline]] inline char* PutSmall(char* p, unsigned n) {
  if (n < 10) {
    *p = static_cast<char>('0' + n);
    return p + 1;
  }
  if (n < 100) {
    std::memcpy(p, kTwoDigits + 2 * n, 2);
    return p + 2;
  }
  return std::to_chars(p, p + 16, n).ptr;
}

}  // namespace

std::string HistoryUtcOffsetExact(int64_t minute) {
  const std::string iso = WallMinuteIso(minute);
  const QDateTime local = QDateTime::fromString(QString::fromStdString(iso), Qt::ISODate);
  char text[7] = {};
  OffsetText(local.isValid() ? local.offsetFromUtc() : 0, text);
  return text;
}

THistoryUtcOffsets::THistoryUtcOffsets() {
  // The zone as TZ names it now (a test may have named another since).
  ::tzset();
}

void THistoryUtcOffsets::TakeDay(int64_t day) {
  day_ = day;
  steadyFrom_ = steadyTo_ = 0;
  hour_ = minute_ = INT64_MIN;
  mode_ = TMode::Hours;
  const std::optional<int> steady = SteadyOffset(day * 86400, 86400, last_);
  if (!steady) return;
  last_ = *steady;
  OffsetText(*steady, dayText_);
  // The C library and Qt read the zone each in its own way: where they
  // differ, Qt's, as the minutes always had.
  if (std::memcmp(HistoryUtcOffsetExact(day * 1440).data(), dayText_, 6) == 0) mode_ = TMode::Day;
  else mode_ = TMode::Minutes;
  if (mode_ == TMode::Day) {
    steadyFrom_ = day * 1440;
    steadyTo_ = steadyFrom_ + 1440;
  }
}

void THistoryUtcOffsets::TakeHour(int64_t hour) {
  hour_ = hour;
  const std::optional<int> steady = SteadyOffset(hour * 3600, 3600, last_);
  hourSteady_ = steady.has_value();
  if (!steady) return;
  last_ = *steady;
  OffsetText(*steady, hourText_);
}

const char* THistoryUtcOffsets::AtOther(int64_t minute) {
  const int64_t day = FloorDiv(minute, 1440);
  if (day != day_) TakeDay(day);
  if (mode_ == TMode::Day) return dayText_;
  if (mode_ == TMode::Hours) {
    const int64_t hour = FloorDiv(minute, 60);
    if (hour != hour_) TakeHour(hour);
    if (hourSteady_) return hourText_;
  }
  if (minute != minute_) {
    minute_ = minute;
    std::memcpy(minuteText_, HistoryUtcOffsetExact(minute).data(), 6);
  }
  return minuteText_;
}

namespace {

// What every row of one run and channel of a log has around its numbers,
// made at its first row: ",1," after the time, the unit of a named channel,
// and ",run,derived,name,device\r\n" after the count.
struct TRowParts {
  int kind;
  uint64_t channel;  // its text in the low bytes, channelLength of them
  size_t channelLength;
  TPiece unit;  // ",unit," of a named channel
  TPiece tail;
};

// A log's TRowParts, found by run and channel: a few slots by channel hold
// the latest of each, so that a row nearly always finds its own at once.
class TRowPartsOf {
public:
  TRowPartsOf(const THistoryLog& log, const std::string& device) : log_(log), device_(CsvField(device)) {
    slots_.fill({UINT32_MAX, nullptr});
  }
  // Those of record i, whose run and channel are `key` (RunChannel).
  const TRowParts& At(uint32_t key, size_t i) {
    TSlot& slot = slots_[key & 0xFF];
    if (slot.key != key) slot = {key, &Make(key, i)};
    return *slot.parts;
  }
  // The longest a row's parts can be, of those made so far.
  static constexpr size_t kMost = 4 * TPiece::kShort;

private:
  const TRowParts& Make(uint32_t key, size_t i) {
    auto [it, added] = made_.try_emplace(key);
    TRowParts& parts = it->second;
    if (!added) return parts;
    const THistorySeries& series = log_.Series()[log_.SeriesOf(i)];
    parts.kind = series.kind;
    const std::string channel = "," + std::to_string(log_.Channel(i)) + ",";
    parts.channel = 0;
    std::memcpy(&parts.channel, channel.data(), channel.size());
    parts.channelLength = channel.size();
    if (series.kind == THistorySeries::Named) parts.unit.Set("," + CsvField(series.unit) + ",");
    parts.tail.Set("," + std::to_string(log_.Run(i)) + ",derived," +
                   (series.kind == THistorySeries::Named ? CsvField(series.name) : std::string()) + "," + device_ +
                   "\r\n");
    return parts;
  }
  struct TSlot {
    uint32_t key;
    const TRowParts* parts;
  };
  const THistoryLog& log_;
  const std::string device_;
  std::array<TSlot, 256> slots_;
  std::unordered_map<uint32_t, TRowParts> made_;  // its elements stay where they are
};

// A cycle count, non-negative, with its hundreds' text kept from the row
// before: counts grow by one a cycle, so they change every few dozen rows.
class TCycleText {
public:
  char* Put(char* p, int32_t count) {
    if (count < 0) return std::to_chars(p, p + 16, count).ptr;
    const uint32_t c = static_cast<uint32_t>(count), hundreds = c / 100, rest = c % 100;
    if (hundreds == 0) return PutSmall(p, rest);
    if (hundreds != hundreds_) {
      hundreds_ = hundreds;
      char text[16];
      length_ = static_cast<size_t>(std::to_chars(text, text + sizeof text, hundreds).ptr - text);
      std::memcpy(&text_, text, 8);
    }
    // At most eight digits of hundreds in an int32: one word.
    std::memcpy(p, &text_, 8);
    p += length_;
    std::memcpy(p, kTwoDigits + 2 * rest, 2);
    return p + 2;
  }

private:
  uint32_t hundreds_ = 0;
  uint64_t text_ = 0;
  size_t length_ = 0;
};

}  // namespace

std::string WriteHistoryCsv(const std::vector<THistorySource>& logs, int64_t from, int64_t to,
                            const std::string& path) {

  // Per log: where its rows are, and what they have around their numbers.
  struct TFrom {
    const THistoryLog* log;
    size_t next, end;
    std::unique_ptr<TRowPartsOf> parts;
    // No datum with decimals or beyond 32 bits: every datum is Datum32.
    bool plain;
  };
  std::vector<TFrom> sources;
  size_t longest = 0;  // the longest texts a row takes from its parts
  for (const THistorySource& s : logs) {
    sources.push_back(TFrom{s.log, s.log->LowerBound(from), s.log->LowerBound(to),
                            std::make_unique<TRowPartsOf>(*s.log, s.device), !s.log->AnyWide() && !s.log->AnyDecimals()});
    std::string device = CsvField(s.device);
    for (const THistorySeries& series : s.log->Series())
      longest = std::max(longest, series.unit.size() * 2 + series.name.size() * 2 + 8);
    longest += device.size() + 16;
  }

  const size_t rowMax = 128 + 2 * 32 + TRowPartsOf::kMost + longest;
  TCsvSink file(rowMax);
  if (std::string why = file.Begin(path); !why.empty()) return why;
  char* start = file.Buffer();
  char* p = Put(start, KHistoryCsvHeader);
  p = Put(p, "\r\n");

  THistoryUtcOffsets offsets;
  TCycleText cycles;
  // Readings come several to a minute: its text is made once.
  int64_t minute = INT64_MIN, day = INT64_MIN;
  char date[16] = "0000-00-00T";
  uint64_t clock = 0;
  const char* offset = nullptr;
  for (;;) {
    // The log whose next record names the earliest minute, the first of
    // those that name the same; its records go until another's come first.
    TFrom* f = nullptr;
    for (TFrom& s : sources)
      if (s.next < s.end && (!f || s.log->Minute(s.next) < f->log->Minute(f->next))) f = &s;
    if (!f) break;
    const THistoryLog& log = *f->log;
    TRowPartsOf& partsOf = *f->parts;
    const bool plain = f->plain;
    size_t stop = f->end;
    for (TFrom& s : sources) {
      if (&s == f || s.next >= s.end) continue;
      // Of one minute, the logs named before go first.
      const int64_t m = s.log->Minute(s.next) + (&s < f ? 0 : 1);
      stop = std::min(stop, log.LowerBound(m));
    }
    const THistoryLog::TColumns column = log.Columns();
    for (size_t i = f->next; i < stop; ++i) {
      if (column.minute[i] != minute) {
        minute = column.minute[i];
        // The date once a day; the hour and minute kept in a word, not in
        // memory, as bytes just stored and read back whole stall the row.
        if (const int64_t d = FloorDiv(minute, 1440); d != day) {
          day = d;
          std::memcpy(date, WallMinuteIso(day * 1440).data(), 11);
        }
        const unsigned inDay = static_cast<unsigned>(minute - day * 1440);
        const unsigned h = inDay / 60, m = inDay % 60;
        clock = uint64_t('0' + h / 10) | uint64_t('0' + h % 10) << 8 | uint64_t(':') << 16 |
                uint64_t('0' + m / 10) << 24 | uint64_t('0' + m % 10) << 32 | uint64_t(':') << 40;
        offset = offsets.At(minute);
      }
      // "2026-12-14T" "13:05:36" "+01:00"
      std::memcpy(p, date, 16);
      uint16_t second;
      std::memcpy(&second, kTwoDigits + 2 * column.second[i], 2);
      const uint64_t now = clock | uint64_t(second) << 48;
      std::memcpy(p + 11, &now, 8);
      std::memcpy(p + 19, offset, 8);
      p += 25;
      const uint32_t meta = column.meta[i];
      const TRowParts& parts = partsOf.At(meta >> 8, i);
      std::memcpy(p, &parts.channel, 8);
      p += parts.channelLength;
      const uint8_t form = static_cast<uint8_t>(meta & 0xFF);
      const int32_t d32 = column.datum16 ? column.datum16[i] : column.datum32[i];
      const uint32_t a32 = d32 < 0 ? 0u - static_cast<uint32_t>(d32) : static_cast<uint32_t>(d32);
      const size_t width = form & TDatumForm::kDigits;
      if (plain && a32 < 10000 && width <= 4 && parts.kind != THistorySeries::Named) {
        // Nearly every row: a datum of up to four digits, its leading
        // zeros (as many as it was written with) from those of its four,
        // and for a temperature the same digits with a point before the
        // last two.
        const unsigned hi = a32 / 100, lo = a32 % 100;
        uint16_t hiText, loText;
        std::memcpy(&hiText, kTwoDigits + 2 * hi, 2);
        std::memcpy(&loText, kTwoDigits + 2 * lo, 2);
        const size_t digits = a32 >= 1000 ? 4 : a32 >= 100 ? 3 : a32 >= 10 ? 2 : 1;
        const size_t skip = 4 - std::max(digits, width);
        *p = (form & TDatumForm::kMinus) ? '-' : '+';
        p += (form & (TDatumForm::kMinus | TDatumForm::kPlus)) != 0;
        const uint32_t four = (uint32_t(hiText) | uint32_t(loText) << 16) >> (8 * skip);
        std::memcpy(p, &four, 4);
        p += 4 - skip;
        if (parts.kind == THistorySeries::Temperature) {
          // Hundredths exactly, sign kept for -0.05 and the like.
          p[0] = ',';
          p[1] = '-';
          p += 1 + (d32 < 0);
          const uint16_t whole = hi < 10 ? uint16_t('0' + hi) : hiText;
          std::memcpy(p, &whole, 2);
          p += 1 + (hi >= 10);
          p[0] = '.';
          std::memcpy(p + 1, &loText, 2);
          p = Put(p + 3, ",C,");
        } else {
          p = Put(p, ",,,");
        }
      } else {
        char* const datum = p;
        p = log.DatumTextTo(i, p);
        if (parts.kind == THistorySeries::Temperature) {
          // Hundredths exactly, sign kept for -0.05 and the like.
          const int64_t d = log.Datum(i);
          const uint64_t a = d < 0 ? uint64_t(0) - uint64_t(d) : uint64_t(d);
          *p++ = ',';
          if (d < 0) *p++ = '-';
          p = a < 10000 ? PutSmall(p, static_cast<unsigned>(a / 100)) : std::to_chars(p, p + 24, a / 100).ptr;
          *p++ = '.';
          std::memcpy(p, kTwoDigits + 2 * (a % 100), 2);
          p = Put(p + 2, ",C,");
        } else if (parts.kind == THistorySeries::Named) {
          // The reading as read is its value already.
          const size_t n = static_cast<size_t>(p - datum);
          *p++ = ',';
          // A datum is at most KRecordDatumMax bytes: moved in one piece.
          char copy[32];
          std::memcpy(copy, datum, 32);
          std::memcpy(p, copy, 32);
          p = parts.unit.CopyTo(p + n);
        } else {
          p = Put(p, ",,,");
        }
      }
      p = cycles.Put(p, column.cycle[i]);
      p = parts.tail.CopyTo(p);
      if (static_cast<size_t>(p - start) >= TCsvSink::kFill) {
        p = file.HandOver(static_cast<size_t>(p - start));
        if (!p) return file.Finish(0);
        start = file.Buffer();
      }
    }
    f->next = stop;
  }
  return file.Finish(static_cast<size_t>(p - start));
}

std::string WriteHistoryCsv(const THistoryLog& log, int64_t from, int64_t to, const std::string& path,
                            const std::string& device) {
  return WriteHistoryCsv(std::vector<THistorySource>{{device, &log}}, from, to, path);
}

}  // namespace tavlo
