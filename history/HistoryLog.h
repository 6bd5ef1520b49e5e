#pragma once
// The data log as the history viewer holds it: every record line of the file
// in compact parallel arrays, the runs that wrote them and the lines that could
// not be read.
//
// The file is only ever read: opened read-only for each read, never locked,
// never written, so Tavlo may append to it at the same time. A read takes the
// complete lines that have arrived since the last one; a last line without its
// line end is left for a later read. A file that became shorter than what was
// read is read again from the start.
//
// Times are the wall-clock minutes the stamps name, counted from 1970-01-01
// 00:00 as if there were no daylight saving: a stamp is local time, and this
// keeps every minute exactly as logged (the repeated hour of an autumn night
// included). Records are kept sorted by that time; records of the same minute
// keep their order in the file.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavlo {

// Storage for the record arrays. A year of records fills tens of megabytes
// at once; taking them in huge pages where the system offers them saves the
// thousands of page faults that otherwise cost more than reading the file.
template <class T>
struct THugePageAllocator {
  using value_type = T;
  THugePageAllocator() = default;
  template <class U>
  THugePageAllocator(const THugePageAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(AllocateHuge(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { FreeHuge(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const THugePageAllocator<U>&) const { return true; }
  // Room made by resize() stays untouched until a record is written into
  // it, so room that is never used costs no memory.
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) ::new (static_cast<void*>(p)) U;
    else ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

  static void* AllocateHuge(size_t bytes);
  static void FreeHuge(void* p, size_t bytes);
};
template <class T>
using THugeVector = std::vector<T, THugePageAllocator<T>>;

// How a datum was written, so that its text can be given back exactly
// ("0123" stays "0123", "+5" stays "+5"): digit count and sign.
struct TDatumForm {
  static constexpr uint8_t kPlus = 0x10, kMinus = 0x20, kDigits = 0x0F;
};

struct THistoryRun {
  int number;           // 1 for the first header block in the file; 0 before any
  int64_t headerLine;   // line number of its first header line (0 for run 0)
  int32_t firstMinute;  // time of its first record, or INT32_MIN before it has one
  // Channels whose parameter line in this run's header declares temperatures.
  uint32_t temperatureChannels;
};

struct THistorySkipped {
  int64_t line;
  std::string text;  // at most kSkippedTextMax characters of it
};

enum class THistoryReadStatus { Ok, Unreadable };

struct THistoryReadResult {
  THistoryReadStatus status;
  std::string error;  // why the file could not be read
  int64_t newRecords;
  bool restarted;  // the file had shrunk: everything was read again
};

class THistoryLog {
public:
  static constexpr size_t kSkippedTextMax = 200;
  static constexpr size_t kSkippedKeptMax = 10000;

  // Reads from the start of the file.
  THistoryReadResult Open(const std::string& path);
  // Reads what was appended since the last read.
  THistoryReadResult ReadMore();

  const std::string& Path() const { return path_; }
  size_t Count() const { return count_; }
  int32_t Minute(size_t i) const { return minute_[i]; }
  int32_t Datum(size_t i) const { return datum_[i]; }
  int32_t Cycle(size_t i) const { return cycle_[i]; }
  int64_t Line(size_t i) const;
  int Channel(size_t i) const { return channel_[i]; }
  int Run(size_t i) const { return run_[i]; }

  // The datum's text as it stood in the file, without the padding.
  std::string DatumText(size_t i) const;
  // The record line as it stood in the file.
  std::string RecordText(size_t i) const;
  // Whether the record's run declares its channel a temperature (hundredths
  // of a degree C).
  bool IsTemperature(size_t i) const;
  // The datum in its unit: degrees C for temperatures, else the datum.
  double Value(size_t i) const;

  const std::vector<THistoryRun>& Runs() const { return runs_; }
  // Channels that have at least one record, as a bit set.
  uint32_t ChannelsSeen() const { return channelsSeen_; }

  int64_t SkippedCount() const { return skippedCount_; }
  // The first kSkippedKeptMax skipped lines.
  const std::vector<THistorySkipped>& Skipped() const { return skipped_; }
  int64_t LinesRead() const { return lineNo_; }

  // The first record at or after the minute, and the first after it.
  size_t LowerBound(int32_t minute) const;
  size_t UpperBound(int32_t minute) const;

private:
  void Clear();
  THistoryReadResult ReadFrom(int64_t offset);
  void ParseLines(const char* p, const char* end);
  // Takes the line at b if it is a record and returns its end (its '\n', or
  // end); nullptr when it is no record.
  const char* TakeRecord(const char* b, const char* end);
  void TakeOther(const char* b, const char* e);
  void Skip(const char* b, const char* e);
  void SortNewRecords(size_t from);
  void MakeRoom(size_t records);

  std::string path_;
  int64_t offset_ = 0;  // bytes of complete lines read so far
  int64_t lineNo_ = 0;

  // The arrays hold room beyond the count_ records in them.
  size_t count_ = 0;
  THugeVector<int32_t> minute_, datum_, cycle_;
  // Line numbers: while the records are in file order, a record's line is
  // its index plus the other lines before it, kept where their count grows
  // (record index, other lines so far). Once records had to be put in time
  // order, each record keeps its line number instead.
  std::vector<std::pair<size_t, int64_t>> othersBefore_;
  int64_t others_ = 0;
  THugeVector<int64_t> line_;
  THugeVector<uint16_t> run_;
  THugeVector<uint8_t> channel_, form_;

  std::vector<THistoryRun> runs_;
  uint32_t channelsSeen_ = 0;
  bool inHeader_ = false;
  bool inPreamble_ = false;
  bool sawParameters_ = false;
  int64_t skippedCount_ = 0;
  std::vector<THistorySkipped> skipped_;

  // The stamp's date and hour of the last record (its first bytes as a
  // number), so that a record of the same hour decodes only its minute.
  uint64_t hourKey_ = 0, hourKeyMask_ = 0;
  size_t hourKeyLen_ = 0;
  int32_t hourMinute_ = 0;
};

// Minutes from 1970-01-01 00:00 of a wall-clock date and time.
int32_t WallMinute(int year, int month, int day, int hour, int minute);
// The minute's date and time as "2026-12-14T13:05:00".
std::string WallMinuteIso(int32_t minute);

}  // namespace tavlo
