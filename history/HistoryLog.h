#pragma once
// The data log as the history viewer holds it: every record line of the file
// in compact parallel arrays, the runs that wrote them and the lines that could
// not be read.
//
// The file is only ever read: opened read-only for each read, never locked,
// never written, so Tavlo may append to it at the same time. A read takes the
// complete lines that have arrived since the last one; a last line without its
// line end is left for a later read, unless the read is told the file is
// complete (an export). A file that became shorter than what was read is read
// again from the start. A UTF-8 byte order mark at the start is passed over;
// a line longer than any the log holds is skipped whole, however long.
//
// Memory follows the records found; when there is none left, the read says so
// and holds nothing. Room for a file's records is made once, from its size
// and the records its first part holds.
//
// Times are the wall-clock minutes the stamps name, counted from 1970-01-01
// 00:00 as if there were no daylight saving: a stamp is local time, and this
// keeps every minute exactly as logged (the repeated hour of an autumn night
// included). Stamps of the years 1970 to 9999 are read. Records are kept sorted
// by that time; records of the same minute keep their order in the file.
//
// A stamp names its minute only. Within one run the cycle count tells the
// rest: consecutive cycles are KCycleSeconds apart. Each record gets the
// second of its minute that its cycle count implies, anchored on the records
// of its run around it: the middle of the offsets between clock and count
// that keep every one of them inside the minute its stamp names. Where no offset does (a
// cycle was late, the clock was set), the run is anchored afresh from that
// record on. Readings of one channel that would share a second of a minute (a
// count that stood still while a step kept failing) are spread evenly over
// the rest of their minute. Times so placed only ever grow within a channel.
#include <array>
#include <cstdint>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/Clock.h"

namespace tavlo {

// Storage for the record arrays. A year of records fills tens of megabytes;
// they are taken in huge pages where the system offers them, which saves the
// thousands of page faults that otherwise cost more than reading the file,
// and grown by moving their pages rather than copying them, so that room
// can follow the records as they are found. Room made by resize() stays
// untouched until a record is written into it: it costs address space only.
void* GrowHugeRoom(void* p, size_t& bytes, size_t want);  // throws std::bad_alloc
void FreeHugeRoom(void* p, size_t bytes);

template <class T>
class THugeArray {
  static_assert(std::is_trivially_copyable_v<T>);

public:
  THugeArray() = default;
  explicit THugeArray(size_t n) { resize(n); }
  THugeArray(THugeArray&& o) noexcept { swap(o); }
  THugeArray& operator=(THugeArray&& o) noexcept {
    THugeArray(std::move(o)).swap(*this);
    return *this;
  }
  ~THugeArray() { FreeHugeRoom(p_, bytes_); }

  void resize(size_t n) {
    if (n * sizeof(T) > bytes_) p_ = static_cast<T*>(GrowHugeRoom(p_, bytes_, n * sizeof(T)));
    n_ = n;
  }
  void swap(THugeArray& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    std::swap(bytes_, o.bytes_);
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T* data() { return p_; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + n_; }
  T& operator[](size_t i) { return p_[i]; }
  const T& operator[](size_t i) const { return p_[i]; }

private:
  T* p_ = nullptr;
  size_t n_ = 0, bytes_ = 0;
};

// How a datum was written, so that its text can be given back exactly
// ("0123" stays "0123", "+5" stays "+5"): digit count and sign.
struct TDatumForm {
  static constexpr uint8_t kPlus = 0x10, kMinus = 0x20, kDigits = 0x0F;
};

inline constexpr int64_t KCycleSeconds = 6;
inline constexpr int64_t KNoMinute = INT64_MIN;

// What a channel's readings are within a run, as its header block says: a
// temperature in hundredths of a degree C (the parameter line of a format
// code channel), a named channel's reading in its unit (a "Channel n: name,
// unit, read" line), or else the datum as logged. Runs that say the same of
// a channel share one.
struct THistorySeries {
  int channel;
  enum Kind : uint8_t { Datum, Temperature, Named } kind;
  std::string name, unit;  // Named only; the bytes as the header has them
};

struct THistoryRun {
  int number;           // 1 for the first header block in the file; 0 before any
  int64_t headerLine;   // line number of its first header line (0 for run 0)
  int64_t firstMinute;  // time of its first record, or KNoMinute before it has one
  // Channels whose parameter line in this run's header declares temperatures.
  uint32_t temperatureChannels;
  // Each channel's series (an index into THistoryLog::Series()), settled when
  // the run's first record is read.
  std::array<uint16_t, 32> series;
};

struct THistorySkipped {
  int64_t line;
  std::string text;  // at most kSkippedTextMax characters of it
};

enum class THistoryReadStatus { Ok, Unreadable, OutOfMemory };

// Whether a last line without its line end is a record yet.
enum class THistoryTail { Wait, Take };

struct THistoryReadResult {
  THistoryReadStatus status;
  std::string error;  // why the file could not be read
  int64_t newRecords;
  bool restarted;  // the file had shrunk: everything was read again
  // The first record read before whose time changed (new records placed
  // earlier ones of their run anew), or SIZE_MAX.
  size_t firstMoved;
};

class THistoryLog {
public:
  static constexpr size_t kSkippedTextMax = 200;
  static constexpr size_t kSkippedKeptMax = 10000;

  THistoryLog() { Clear(); }

  // Reads from the start of the file.
  THistoryReadResult Open(const std::string& path, THistoryTail tail = THistoryTail::Wait);
  // Reads what was appended since the last read.
  THistoryReadResult ReadMore();
  // The same, then takes `pending` (complete lines, each ending in a line
  // end, as the writer will append them) as if the file went on with them.
  // They are taken back at the next read unless the file then holds them,
  // byte for byte, where they were placed; a file that does not is read
  // again from the start. Lines are not taken after a last line that has no
  // line end yet.
  THistoryReadResult ReadMore(std::string_view pending);
  // Bytes of the records taken from `pending`, not (yet) in the file.
  size_t PendingBytes() const { return provisional_.size(); }

  const std::string& Path() const { return path_; }
  size_t Count() const { return count_; }
  int64_t Minute(size_t i) const { return minute_[i]; }
  // The second of its minute the record was placed at (0..59), and the time
  // in seconds from 1970-01-01 00:00 wall-clock that makes.
  int Second(size_t i) const { return second_[i]; }
  int64_t Time(size_t i) const { return Minute(i) * 60 + second_[i]; }
  // The datum's digits as a whole number (the decimal point left out).
  int64_t Datum(size_t i) const {
    return high_.empty() ? Datum32(i)
                         : static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(high_[i])) << 32 |
                                                static_cast<uint32_t>(datum_[i]));
  }
  int32_t Cycle(size_t i) const { return cycle_[i]; }
  int64_t Line(size_t i) const;
  int Channel(size_t i) const { return (meta_[i] >> 8) & 0xFF; }
  int Run(size_t i) const { return static_cast<int>(meta_[i] >> 16); }
  // Run and channel in one number (run * 256 + channel), and how the datum
  // was written (TDatumForm): for a writer of millions of rows that keeps
  // what it makes of each.
  uint32_t RunChannel(size_t i) const { return meta_[i] >> 8; }
  uint8_t Form(size_t i) const { return meta_[i] & 0xFF; }
  // The datum's low 32 bits: the whole datum unless AnyWide().
  int32_t Datum32(size_t i) const { return datum32_ ? datum_[i] : datum16_[i]; }
  // The arrays as they stand, for a reader of record after record (the
  // CSV's rows), whose places then stay in registers: valid until the next
  // read. meta: run << 16 | channel << 8 | form.
  // The datums are datum16 while every one fits 16 bits, else datum32 (one
  // of them is null).
  struct TColumns {
    const uint32_t* minute;
    const uint8_t* second;
    const int16_t* datum16;
    const int32_t *datum32, *cycle;
    const uint32_t* meta;
  };
  TColumns Columns() const {
    return {minute_.begin(),  second_.begin(), datum32_ ? nullptr : datum16_.begin(), datum32_ ? datum_.begin() : nullptr,
            cycle_.begin(), meta_.begin()};
  }
  // Whether any datum needs more than 32 bits, or has decimals.
  bool AnyWide() const { return !high_.empty(); }
  bool AnyDecimals() const { return !point_.empty(); }

  // The datum's text as it stood in the file, without the padding.
  std::string DatumText(size_t i) const;
  // The same written at `out`, which has room for KRecordDatumMax bytes;
  // returns its end.
  char* DatumTextTo(size_t i, char* out) const;
  // The record line as it stood in the file.
  std::string RecordText(size_t i) const;
  // Whether the record's run declares its channel a temperature (hundredths
  // of a degree C).
  bool IsTemperature(size_t i) const { return series_[SeriesOf(i)].kind == THistorySeries::Temperature; }
  // The datum in its unit: degrees C for temperatures, a named channel's
  // reading with its decimals, else the datum.
  double Value(size_t i) const {
    static constexpr double kTenths[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    // At most 15 digits: the whole number is exact in a double, and so the
    // quotient is the double nearest the datum.
    const double d = static_cast<double>(Datum(i));
    if (const int decimals = Decimals(i)) return d / kTenths[decimals & 15];
    return IsTemperature(i) ? d / 100.0 : d;
  }
  // Digits after the datum's decimal point (a named channel's reading).
  int Decimals(size_t i) const { return point_.empty() ? 0 : point_[i]; }
  // What the record's channel is in its run.
  size_t SeriesOf(size_t i) const { return runs_[meta_[i] >> 16].series[(meta_[i] >> 8) & 0xFF]; }
  const std::vector<THistorySeries>& Series() const { return series_; }

  const std::vector<THistoryRun>& Runs() const { return runs_; }
  // Channels that have at least one record, as a bit set.
  uint32_t ChannelsSeen() const { return channelsSeen_; }

  int64_t SkippedCount() const { return skippedCount_; }
  // Of those, the lines that begin as a record of a channel does, by channel.
  const std::map<int, int64_t>& SkippedByChannel() const { return skippedByChannel_; }
  // The first kSkippedKeptMax skipped lines.
  const std::vector<THistorySkipped>& Skipped() const { return skipped_; }
  int64_t LinesRead() const { return lineNo_; }

  // The first record at or after the minute, and the first after it.
  size_t LowerBound(int64_t minute) const;
  size_t UpperBound(int64_t minute) const;

private:
  void Clear();
  THistoryReadResult ReadFrom(int64_t offset);
  // Takes complete lines ahead of the file (ReadMore with pending).
  void TakePending(std::string_view lines, THistoryReadResult& r);
  THistoryReadResult ReadFromUnguarded(int64_t offset);
  void TakeLastLine(const char* b, const char* e);
  void ParseLines(const char* p, const char* end);
  // Where records go while lines are read: the arrays' places and the state
  // the next record needs, held apart from the object so that they stay in
  // registers while a chunk's lines are read (stores of single bytes could
  // otherwise change any member, as far as the compiler knows).
  struct TSink;
  TSink OpenSink();
  void CloseSink(const TSink& sink);
  // Takes the line at b if it is a record and returns its end (its '\n', or
  // end); nullptr when it is no record.
  static const char* TakeRecord(const char* b, const char* end, TSink& sink);
  // The same for the line nearly every line of a log is, of the hour of the
  // record before it (see TakeCommonRecord in the .cpp); nullptr for any
  // other, which TakeRecord then reads. At least 64 bytes from b are read.
  static const char* TakeCommonRecord(const char* b, TSink& sink);
  // The first record with decimals: makes room for them all.
  uint8_t* MakePointRoom(size_t count);
  // The first datum beyond 32 bits: makes room for all high halves.
  int32_t* MakeHighRoom(size_t count);
  // The first datum beyond 16 bits: the datums so far in 32 bits each.
  int32_t* WidenDatums(size_t count);
  void TakeOther(const char* b, const char* e);
  // Gives the newest run its series, at its first record.
  void SettleSeries();
  void CountOther();  // a line that is no record
  void Skip(const char* b, const char* e);
  // Returns the first record whose place changed, or `from` when none did.
  size_t SortNewRecords(size_t from);
  void MakeRoom(size_t records);
  // Places the seconds of the records from `from` on, and of those before it
  // whose run's anchor they move; returns the first that moved, or SIZE_MAX.
  size_t PlaceSeconds(size_t from, size_t before);
  // Spreads the readings of each channel in the minute [a, b) whose seconds
  // do not grow.
  void SpreadMinute(size_t a, size_t b);

  std::string path_;
  // Lines taken ahead of the file (ReadMore with pending), placed at offset_.
  std::string provisional_;
  THistoryTail tail_ = THistoryTail::Wait;
  int64_t offset_ = 0;  // bytes of complete lines read so far
  int64_t lineNo_ = 0;
  bool inLongLine_ = false;  // the bytes up to the next line end are skipped

  // The arrays hold room beyond the count_ records in them.
  size_t count_ = 0;
  THugeArray<uint32_t> minute_;  // 32 bits hold the minutes up to 9999
  // Datums in 16 bits while every one fits (nearly every log: four digits
  // and a sign), which saves the year 3.5 MB of new memory; in 32 bits
  // (datum_) from the first that does not on.
  THugeArray<int16_t> datum16_;
  bool datum32_ = false;
  THugeArray<int32_t> datum_, cycle_;
  THugeArray<uint8_t> second_;
  // Line numbers: while the records are in file order, a record's line is
  // its index plus the other lines before it, kept where their count grows
  // (record index, other lines so far). Once records had to be put in time
  // order, each record keeps its line number instead.
  std::vector<std::pair<size_t, int64_t>> othersBefore_;
  int64_t others_ = 0;
  THugeArray<int64_t> line_;
  // Run, channel and datum form (TDatumForm) in one: one store per record.
  THugeArray<uint32_t> meta_;
  static uint32_t Meta(unsigned run, unsigned channel, unsigned form) { return run << 16 | channel << 8 | form; }
  // Digits after the decimal point; empty until a datum has any.
  THugeArray<uint8_t> point_;
  // The datums' high 32 bits; empty until a datum needs them.
  THugeArray<int32_t> high_;

  std::vector<THistoryRun> runs_;
  std::vector<THistorySeries> series_;
  // The named channels of the newest run's header, as its lines come.
  std::vector<THistorySeries> named_;
  std::map<std::tuple<int, int, std::string, std::string>, uint16_t> seriesIndex_;
  uint32_t channelsSeen_ = 0;
  bool inHeader_ = false;
  bool inPreamble_ = false;
  bool sawParameters_ = false;
  int64_t skippedCount_ = 0;
  std::vector<THistorySkipped> skipped_;
  std::map<int, int64_t> skippedByChannel_;

  // Per run: the open anchor, the range [lo, hi) of offsets in seconds
  // between clock and cycle count that keeps each of its records from `first`
  // to `last` in its minute.
  struct TAnchor {
    size_t first, last;  // SIZE_MAX: none yet
    int64_t lo, hi;
  };
  std::vector<TAnchor> anchors_;

  // The stamp's date and hour of the last record (its first bytes as a
  // number), so that a record of the same hour decodes only its minute.
  struct THourKey {
    uint64_t key = 0, mask = 0;
    size_t len = 0;
    int64_t minute = 0;
  } hourKey_;
};

inline constexpr int KWallYearMin = 1970, KWallYearMax = 9999;

// The skipped lines that were a channel's records, as "channel 2: 27,
// channel 5: 1"; empty when there are none.
std::string SkippedByChannelText(const THistoryLog& log);

// Minutes from 1970-01-01 00:00 of a wall-clock date and time.
int64_t WallMinute(int year, int month, int day, int hour, int minute);
// The minute's date and time as "2026-12-14T13:05:00", and with a second.
std::string WallMinuteIso(int64_t minute, int second = 0);
// The lines the journal beside the log ("<log>.pending") holds for it, as
// the next flush will append them (trimmed, blank ones left out, CR LF);
// empty when there are none or when they would not go right after what the
// log holds now.
std::string PendingLogLines(const std::string& logPath);

// The minute as the date-time it names.
TDateTime WallMinuteDateTime(int64_t minute);

}  // namespace tavlo
