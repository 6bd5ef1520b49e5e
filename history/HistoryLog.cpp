#include "history/HistoryLog.h"

#include "datalog/journal.h"
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cerrno>
#include <climits>
#include <cstring>
#include <numeric>
#include <string_view>

#include "decode/DataTypeCodes.h"
#include "text/DoneWithLib.h"
#include "text/RecordLine.h"

namespace tavlo {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

std::string_view Trimmed(const char* b, const char* e) {
  while (b < e && static_cast<unsigned char>(*b) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(e[-1]) <= ' ') --e;
  return std::string_view(b, static_cast<size_t>(e - b));
}

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The lines Tavlo writes around its records: the preamble of a new file and
// the header block of each run (their parameter lines apart).
constexpr std::string_view kHeaderFirst = "=== Defined data types:";
constexpr std::string_view kParameters = "=== Parameter settings:";
constexpr std::string_view kHeaderLast = "Date/time stamp, Channel, Datum, liCycles";
constexpr std::string_view kFixedLines[] = {
    "Tavlo launched, so program created this.",
    "It started as an empty file, but would",
    "have acquired headings and data soon.",
    "---",
    "In each record... if this line has been kept up to date!...",
    "The \"too many spaces\" are there to keep fields",
    "fixed width, with provision for how large they",
    "may become.",
};

constexpr size_t kReadChunk = 1 << 20;
// What TakeCommonRecord may read from a line's start.
constexpr ptrdiff_t kCommonRoom = 64;
// The shortest record line: "5307a00,1,    1,    0" and its line end.
constexpr size_t kRecordMin = 22;
// A "line" this long is no line Tavlo wrote: it is not held, and whatever
// follows up to its line end is skipped with it.
constexpr size_t kLineMax = 64 << 10;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Below this an array takes ordinary pages.
constexpr size_t kHugeFrom = 1 << 20;
constexpr size_t kHugePage = 2 << 20;

// The channel of a line that begins as a record does ("26c14n05,2,..."),
// or -1: a record the viewer could not read is still its channel's.
int RecordLikeChannel(const char* b, const char* e) {
  const char* p = b;
  while (p < e && p - b <= static_cast<ptrdiff_t>(KRecordStampMax) && *p != ',') ++p;
  if (p - b < 7 || p >= e || *p != ',' || !((*b >= '0' && *b <= '9') || *b == '-')) return -1;
  int channel = 0;
  const char* c = ++p;
  while (p < e && p - c < static_cast<ptrdiff_t>(KRecordChannelMax) && *p >= '0' && *p <= '9') channel = channel * 10 + (*p++ - '0');
  return p > c && p < e && *p == ',' ? channel : -1;
}

size_t HugeLength(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* GrowHugeRoom(void* p, size_t& bytes, size_t want) {
  if (want < kHugeFrom) {
    void* q = std::realloc(p, want);
    if (!q) throw std::bad_alloc();
    bytes = want;
    return q;
  }
  // Room a huge page more than needed, of which the part that starts on a
  // huge page's boundary takes the pages there are (moved, not copied).
  const size_t len = HugeLength(want);
  void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t tail = aligned + len, end = start + len + kHugePage;
  if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
  void* to = reinterpret_cast<void*>(aligned);
  // Before anything is copied in: a huge page's stretch whose first bytes
  // were touched without it takes small pages for all of it, a page fault
  // for each 4 KB.
  ::madvise(to, len, MADV_HUGEPAGE);
  if (p && bytes < kHugeFrom) {
    std::memcpy(to, p, bytes);
    std::free(p);
  } else if (p) {
    if (::mremap(p, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, to) == MAP_FAILED) {
      ::munmap(to, len);
      throw std::bad_alloc();
    }
  }
  bytes = len;
  return to;
}

void FreeHugeRoom(void* p, size_t bytes) {
  if (!p) return;
  if (bytes < kHugeFrom) std::free(p);
  else ::munmap(p, bytes);
}

int64_t WallMinute(int year, int month, int day, int hour, int minute) {
  return DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 1440 + hour * 60 + minute;
}

std::string WallMinuteIso(int64_t minute, int second) {
  const int64_t days = (minute >= 0 ? minute : minute - 1439) / 1440;
  const int rest = static_cast<int>(minute - days * 1440);
  int y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  if (y < 0 || y > 9999 || second < 0 || second > 99) {
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", y, m, d, rest / 60, rest % 60, second);
    return buf;
  }
  // By hand: an export makes one for every minute of the log.
  char t[] = "0000-00-00T00:00:00";
  auto two = [&](size_t at, unsigned v) {
    t[at] = static_cast<char>('0' + v / 10);
    t[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, static_cast<unsigned>(y / 100));
  two(2, static_cast<unsigned>(y % 100));
  two(5, m);
  two(8, d);
  two(11, static_cast<unsigned>(rest / 60));
  two(14, static_cast<unsigned>(rest % 60));
  two(17, static_cast<unsigned>(second));
  return std::string(t, sizeof t - 1);
}

TDateTime WallMinuteDateTime(int64_t minute) {
  const int64_t days = (minute >= 0 ? minute : minute - 1439) / 1440;
  const int rest = static_cast<int>(minute - days * 1440);
  int y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  return TDateTime(QDate(y, static_cast<int>(mo), static_cast<int>(d)), QTime(rest / 60, rest % 60));
}

void THistoryLog::Clear() {
  provisional_.clear();
  offset_ = 0;
  lineNo_ = 0;
  inLongLine_ = false;
  count_ = 0;
  // Clear alone would keep the room: a log read anew may be much smaller.
  minute_ = {};
  datum16_ = {};
  datum_ = {};
  datum32_ = false;
  cycle_ = {};
  second_ = {};
  line_ = {};
  othersBefore_.clear();
  others_ = 0;
  meta_ = {};
  point_ = {};
  high_ = {};
  runs_.assign(1, THistoryRun{0, 0, KNoMinute, 0, {}});
  series_.clear();
  named_.clear();
  seriesIndex_.clear();
  anchors_.clear();
  channelsSeen_ = 0;
  inHeader_ = inPreamble_ = sawParameters_ = false;
  skippedCount_ = 0;
  skipped_.clear();
  skippedByChannel_.clear();
  hourKey_ = THourKey{};
}

THistoryReadResult THistoryLog::Open(const std::string& path, THistoryTail tail) {
  path_ = path;
  tail_ = tail;
  Clear();
  return ReadFrom(0);
}

THistoryReadResult THistoryLog::ReadMore() { return ReadMore(std::string_view()); }

void THistoryLog::TakePending(std::string_view lines, THistoryReadResult& r) {
  try {
    const size_t before = count_;
    MakeRoom(count_ + lines.size() / kRecordMin + 1);
    ParseLines(lines.data(), lines.data() + lines.size());
    const size_t moved = SortNewRecords(before);
    r.firstMoved = std::min(r.firstMoved, PlaceSeconds(moved, before));
    r.newRecords += static_cast<int64_t>(count_) - static_cast<int64_t>(before);
    provisional_.append(lines);
  } catch (const std::bad_alloc&) {
    const size_t had = count_;
    Clear();
    r = {THistoryReadStatus::OutOfMemory, "out of memory after " + std::to_string(had) + " records", 0, false,
         SIZE_MAX};
  }
}

THistoryReadResult THistoryLog::ReadMore(std::string_view pending) {
  bool restarted = false;
  if (!provisional_.empty()) {
    struct stat st;
    const bool logGrew = ::stat(path_.c_str(), &st) != 0 || st.st_size != offset_;
    if (!logGrew && pending.size() >= provisional_.size() && pending.substr(0, provisional_.size()) == provisional_) {
      // Still waiting in the journal, perhaps with more behind them: only
      // the lines it gained are new.
      pending.remove_prefix(provisional_.size());
      THistoryReadResult r{THistoryReadStatus::Ok, "", 0, false, SIZE_MAX};
      if (!pending.empty() && pending.back() == '\n') TakePending(pending, r);
      return r;
    }
    // Written to the file as they were taken: read already. Anything else
    // (another flush, a log begun anew) is read again from the start.
    std::string there(provisional_.size(), '\0');
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    ssize_t got = -1;
    if (fd >= 0) {
      got = ::pread(fd, there.data(), there.size(), offset_);
      ::close(fd);
    }
    const bool inFile = got == static_cast<ssize_t>(there.size()) && there == provisional_;
    if (inFile) {
      offset_ += static_cast<int64_t>(provisional_.size());
      provisional_.clear();
    } else {
      provisional_.clear();
      Clear();
      offset_ = 0;
      restarted = true;
    }
  }
  THistoryReadResult r = ReadFrom(offset_);
  r.restarted = r.restarted || restarted;
  if (r.status != THistoryReadStatus::Ok || pending.empty() || pending.back() != '\n') return r;
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 || st.st_size != offset_) return r;
  TakePending(pending, r);
  return r;
}

THistoryReadResult THistoryLog::ReadFrom(int64_t offset) {
  try {
    return ReadFromUnguarded(offset);
  } catch (const std::bad_alloc&) {
    const size_t had = count_;
    Clear();
    return {THistoryReadStatus::OutOfMemory,
            "out of memory after " + std::to_string(had) + " records", 0, false, SIZE_MAX};
  }
}

THistoryReadResult THistoryLog::ReadFromUnguarded(int64_t offset) {
  THistoryReadResult result{THistoryReadStatus::Ok, "", 0, false, SIZE_MAX};
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {THistoryReadStatus::Unreadable, std::strerror(errno), 0, false, SIZE_MAX};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string why = S_ISDIR(st.st_mode) ? "Is a directory" : "Not a regular file";
    ::close(fd);
    return {THistoryReadStatus::Unreadable, why, 0, false, SIZE_MAX};
  }
  if (st.st_size < offset) {
    Clear();
    offset = 0;
    result.restarted = true;
  }
  const size_t before = count_;
  offset_ = offset;
  // In a huge page: no page faults for each 4 KB of it.
  THugeArray<char> buf;
  bool sized = false;  // room for the rest of the file was made
  size_t held = 0;  // bytes of an unfinished line at the front of buf
  int64_t pos = offset;
  for (;;) {
    // Room for the rest of the file, up to a chunk: reading what a log
    // gained since the last read takes only as much.
    const size_t rest = static_cast<size_t>(std::clamp<int64_t>(st.st_size - pos, 0, int64_t(kReadChunk)));
    if (buf.size() < held + rest + 4096) buf.resize(held + rest + 4096);
    const ssize_t n = ::pread(fd, buf.data() + held, buf.size() - held, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = {THistoryReadStatus::Unreadable, std::strerror(errno), 0, false, SIZE_MAX};
      break;
    }
    if (n == 0) break;
    const char* begin = buf.data();
    const char* end = begin + held + static_cast<size_t>(n);
    if (pos == 0 && static_cast<size_t>(end - begin) >= kBom.size() && std::string_view(begin, kBom.size()) == kBom) {
      begin += kBom.size();
      offset_ += static_cast<int64_t>(kBom.size());
    }
    pos += n;
    if (inLongLine_) {
      // The rest of a line too long to be anything: up to its line end.
      const char* nl = static_cast<const char*>(std::memchr(begin, '\n', static_cast<size_t>(end - begin)));
      const char* to = nl ? nl + 1 : end;
      offset_ += to - begin;
      begin = to;
      inLongLine_ = nl == nullptr;
    }
    // Complete lines only: up to the last line end in what is held.
    const char* lastEnd = end;
    while (lastEnd > begin && lastEnd[-1] != '\n') --lastEnd;
    if (lastEnd > begin) {
      if (!sized) MakeRoom(count_ + static_cast<size_t>(lastEnd - begin) / kRecordMin + 1);
      ParseLines(begin, lastEnd);
      offset_ += lastEnd - begin;
      if (!sized && pos < st.st_size) {
        // Room for the whole file at once, as many records to the byte as
        // its first part held (and a little more): the arrays are not grown
        // again and again. Memory still follows the records: a file that
        // holds none gets none.
        sized = true;
        const double perByte = double(count_ - before) / double(pos - offset);
        MakeRoom(count_ + static_cast<size_t>(perByte * double(st.st_size - pos) * 1.02) + 1024);
      }
    }
    held = static_cast<size_t>(end - lastEnd);
    if (held > kLineMax) {
      // Counted as one skipped line now; what is left of it goes unread.
      ++lineNo_;
      CountOther();
      Skip(lastEnd, end);
      offset_ += static_cast<int64_t>(held);
      held = 0;
      inLongLine_ = true;
    }
    if (held > 0 && lastEnd > buf.data()) std::memmove(buf.data(), lastEnd, held);
  }
  ::close(fd);
  // An export reads a file that is complete: its last line is one even
  // without a line end.
  if (tail_ == THistoryTail::Take && held > 0 && result.status == THistoryReadStatus::Ok) {
    MakeRoom(count_ + 1);
    ParseLines(buf.data(), buf.data() + held);
    offset_ += static_cast<int64_t>(held);
  }
  const size_t moved = SortNewRecords(before);
  result.firstMoved = PlaceSeconds(moved, before);
  result.newRecords = static_cast<int64_t>(count_) - static_cast<int64_t>(before);
  return result;
}

void THistoryLog::MakeRoom(size_t records) {
  if (minute_.size() >= records) return;
  const size_t n = std::max(records, minute_.size() + minute_.size() / 2);
  minute_.resize(n);
  if (datum32_) datum_.resize(n);
  else datum16_.resize(n);
  cycle_.resize(n);
  second_.resize(n);
  if (!line_.empty()) line_.resize(n);
  meta_.resize(n);
  if (!point_.empty()) point_.resize(n);
  if (!high_.empty()) high_.resize(n);
}

struct THistoryLog::TSink {
  uint32_t* minute;
  int16_t* datum16;  // null once the datums take 32 bits (datum)
  int32_t *datum, *cycle;
  int64_t* line;  // null while line numbers follow from the other lines
  uint32_t* meta;
  uint8_t* point;  // null until a datum has decimals
  int32_t* high;   // null until a datum needs more than 32 bits
  size_t count, room;
  int64_t lineNo;
  uint16_t runIndex;
  bool runHasRecord;
  uint32_t channelsSeen;
  THourKey hour;
  THistoryLog* log;  // for the rare record that needs more than this
};

THistoryLog::TSink THistoryLog::OpenSink() {
  return TSink{minute_.begin(), datum32_ ? nullptr : datum16_.begin(), datum32_ ? datum_.begin() : nullptr,
               cycle_.begin(), line_.empty() ? nullptr : line_.begin(),
               meta_.begin(), point_.empty() ? nullptr : point_.begin(), high_.empty() ? nullptr : high_.begin(),
               count_, minute_.size(), lineNo_, static_cast<uint16_t>(runs_.size() - 1), runs_.back().firstMinute != KNoMinute,
               channelsSeen_, hourKey_, this};
}

void THistoryLog::CloseSink(const TSink& sink) {
  if (sink.count != count_) inHeader_ = inPreamble_ = false;
  count_ = sink.count;
  lineNo_ = sink.lineNo;
  channelsSeen_ = sink.channelsSeen;
  hourKey_ = sink.hour;
}

namespace {

// A record of the common shape, as TakeCommonRecord stores it.
struct TCommonRecord {
  uint32_t minute;
  int32_t datum, cycle;
  unsigned channel;
  uint32_t channelForm;  // channel << 8 | form, as in THistoryLog::Meta
};

// "26101a05,1, -994,   57" and its line end, the stamp of the same hour as
// `hour`: an eight-character stamp, a one-digit channel, a datum of up to
// five digits (and a sign) padded to five characters, a count of up to
// seven characters padded to five, CR LF or LF. Read in a few words; gives
// exactly what ScanRecordLine and TakeRecord make of such a line. Returns
// its '\n', or nullptr for any other line. At least kCommonRoom bytes from
// b are read.
template <class THour>
[[gnu::always_inline]] inline const char* ScanCommonRecord(const char* b, const THour& hour, TCommonRecord& out) {
  using record_line_detail::BytesFrom, record_line_detail::DigitsValue, record_line_detail::LoadWord,
      record_line_detail::NotDigits;
  // The hour's six characters, then the minute's two digits (no comma among
  // them, then) and the commas around the channel's digit.
  const uint64_t stamp = LoadWord(b);
  const unsigned m1 = static_cast<unsigned char>(b[6]) - '0', m2 = static_cast<unsigned char>(b[7]) - '0';
  const unsigned channel = static_cast<unsigned char>(b[9]) - '0';
  if (hour.len != 6 || (stamp & 0xFFFFFFFFFFFFull) != hour.key || m1 > 5 || m2 > 9 || b[8] != ',' ||
      channel > 9 || b[10] != ',' || b[16] != ',')
    return nullptr;
  // Datum: b[11..16), spaces, a sign perhaps, digits.
  const uint64_t dw = LoadWord(b + 11);
  const uint64_t dOther = (dw ^ 0x2020202020202020ull) & 0xFFFFFFFFFFull;
  if (!dOther) return nullptr;
  const unsigned spaces = static_cast<unsigned>(__builtin_ctzll(dOther)) / 8;
  const char sign = b[11 + spaces];
  const bool negative = sign == '-', plus = sign == '+';
  const unsigned first = spaces + (negative || plus);
  if (first >= 5 || (NotDigits(dw) & 0xFFFFFFFFFFull & BytesFrom(first))) return nullptr;
  const int32_t magnitude = static_cast<int32_t>(DigitsValue(((dw & 0x0F0F0F0F0F0F0F0Full) << 24) & BytesFrom(3 + first)));
  // Count: b[17..), padded to five, up to seven characters.
  const char* y = b + 17;
  const uint64_t cw = LoadWord(y);
  const uint64_t cOther = cw ^ 0x2020202020202020ull;
  const unsigned cSpaces = cOther ? static_cast<unsigned>(__builtin_ctzll(cOther)) / 8 : 8;
  if (cSpaces >= KRecordFieldWidth) return nullptr;
  const bool minus = y[cSpaces] == '-';
  const unsigned cFirst = cSpaces + minus;
  const uint64_t cEnds = NotDigits(cw) & BytesFrom(cFirst);
  if (!cEnds) return nullptr;
  const unsigned end = static_cast<unsigned>(__builtin_ctzll(cEnds)) / 8;
  if (end == cFirst || (cSpaces > 0 ? end != KRecordFieldWidth : end < KRecordFieldWidth)) return nullptr;
  const char* e = y + end;
  if (*e == '\r') ++e;
  if (*e != '\n') return nullptr;
  const int32_t count = static_cast<int32_t>(DigitsValue(((cw & 0x0F0F0F0F0F0F0F0Full) << (8 * (8 - end))) & BytesFrom(8 - end + cFirst)));
  out.minute = static_cast<uint32_t>(hour.minute + static_cast<int64_t>(m1 * 10 + m2));
  out.datum = negative ? -magnitude : magnitude;
  out.cycle = minus ? -count : count;
  out.channel = channel;
  out.channelForm = channel << 8 | (5 - first) | (negative ? TDatumForm::kMinus : 0u) | (plus ? TDatumForm::kPlus : 0u);
  return e;
}

}  // namespace

void THistoryLog::ParseLines(const char* p, const char* end) {
  // Room for every record these lines can hold was made before.
  TSink sink = OpenSink();
  while (p < end) {
    if (sink.runHasRecord && !sink.point && !sink.high && !sink.line) {
      // Lines of the common shape one after another, as nearly all are: the
      // places and counts in registers, not in the sink (which the rare
      // lines' functions are handed, so it lives in memory).
      uint32_t* const minute = sink.minute;
      int16_t* const datum16 = sink.datum16;
      int32_t* const datum = sink.datum;
      int32_t* const cycle = sink.cycle;
      uint32_t* const meta = sink.meta;
      const uint32_t run = uint32_t(sink.runIndex) << 16;
      const THourKey hour = sink.hour;
      const size_t room = sink.room, first = sink.count;
      size_t k = first;
      uint32_t seen = sink.channelsSeen;
      while (end - p >= kCommonRoom && k < room) {
        TCommonRecord r;
        const char* e = ScanCommonRecord(p, hour, r);
        if (!e) break;
        if (datum16) {
          // A datum beyond 16 bits widens them all: the line is read again
          // the long way, which does.
          if (r.datum != static_cast<int16_t>(r.datum)) break;
          datum16[k] = static_cast<int16_t>(r.datum);
        } else {
          datum[k] = r.datum;
        }
        minute[k] = r.minute;
        cycle[k] = r.cycle;
        meta[k] = run | r.channelForm;
        seen |= 1u << r.channel;
        ++k;
        p = e + 1;
      }
      sink.lineNo += static_cast<int64_t>(k - first);
      sink.count = k;
      sink.channelsSeen = seen;
      if (p >= end) break;
    }
    ++sink.lineNo;
    // Nearly every line is a record: it is read without looking for its end
    // first.
    const char* e = nullptr;
    if (end - p >= kCommonRoom) e = TakeCommonRecord(p, sink);
    if (!e && ((*p >= '0' && *p <= '9') || *p == '-')) e = TakeRecord(p, end, sink);
    if (!e) {
      e = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!e) e = end;
      const char* text = e;
      if (text > p && text[-1] == '\r') --text;
      CloseSink(sink);
      TakeOther(p, text);
      sink = OpenSink();
    }
    p = e < end ? e + 1 : end;
  }
  CloseSink(sink);
}

uint8_t* THistoryLog::MakePointRoom(size_t count) {
  // Those before had none.
  point_.resize(minute_.size());
  std::fill(point_.begin(), point_.begin() + count, uint8_t(0));
  return point_.begin();
}

int32_t* THistoryLog::MakeHighRoom(size_t count) {
  // Those before fitted 32 bits: their high halves are their signs.
  high_.resize(minute_.size());
  for (size_t i = 0; i < count; ++i) high_[i] = datum_[i] < 0 ? -1 : 0;
  return high_.begin();
}

int32_t* THistoryLog::WidenDatums(size_t count) {
  THugeArray<int32_t> wide(minute_.size());
  for (size_t i = 0; i < count; ++i) wide[i] = datum16_[i];
  datum_.swap(wide);
  datum16_ = {};
  datum32_ = true;
  return datum_.begin();
}

// ScanCommonRecord's line, stored; nullptr when it is no such line, the
// arrays are full or the run has no record yet (TakeRecord then takes it).
[[gnu::always_inline]] inline const char* THistoryLog::TakeCommonRecord(const char* b, TSink& s) {
  if (s.count == s.room || !s.runHasRecord) return nullptr;
  TCommonRecord r;
  const char* e = ScanCommonRecord(b, s.hour, r);
  if (!e) return nullptr;
  const size_t k = s.count++;
  if (s.point) s.point[k] = 0;
  s.minute[k] = r.minute;
  if (s.high) s.high[k] = r.datum < 0 ? -1 : 0;
  if (s.datum16 && r.datum != static_cast<int16_t>(r.datum)) {
    s.datum = s.log->WidenDatums(k);
    s.datum16 = nullptr;
  }
  if (s.datum16) s.datum16[k] = static_cast<int16_t>(r.datum);
  else s.datum[k] = r.datum;
  s.cycle[k] = r.cycle;
  if (s.line) s.line[k] = s.lineNo;
  s.meta[k] = uint32_t(s.runIndex) << 16 | r.channelForm;
  s.channelsSeen |= 1u << r.channel;
  return e;
}

[[gnu::always_inline]] inline const char* THistoryLog::TakeRecord(const char* b, const char* end, TSink& s) {
  TRecordFields f;
  const char* e = ScanRecordLine(b, end, f);
  if (!e) return nullptr;
  if (e < end && *e == '\r') ++e;
  if (e < end && *e != '\n') return nullptr;
  // The stamp and its comma are at least 8 bytes.
  const size_t stampLen = f.stamp.size();
  uint64_t head;
  std::memcpy(&head, b, 8);
  int64_t minute;
  // A record of the same hour as the one before: only its minute is new.
  THourKey& hour = s.hour;
  if (hour.len + 2 == stampLen && (head & hour.mask) == hour.key) {
    const unsigned m1 = static_cast<unsigned char>(b[stampLen - 2]) - '0',
                   m2 = static_cast<unsigned char>(b[stampLen - 1]) - '0';
    if (m1 > 5 || m2 > 9) return nullptr;
    minute = hour.minute + static_cast<int64_t>(m1 * 10 + m2);
  } else {
    TQelStamp t;
    if (!DecodeQelDateTime(f.stamp, t) || t.year < KWallYearMin || t.year > KWallYearMax) return nullptr;
    hour.len = 0;
    if (stampLen - 2 <= 8) {
      hour.len = stampLen - 2;
      hour.mask = hour.len == 8 ? ~uint64_t(0) : ((uint64_t(1) << (8 * hour.len)) - 1);
      hour.key = head & hour.mask;
      hour.minute = WallMinute(t.year, t.month, t.day, t.hour, 0);
    }
    minute = WallMinute(t.year, t.month, t.day, t.hour, t.minute);
  }
  // Channel: one of the 32 a bit set can hold.
  const unsigned channel = f.channel;
  if (channel > 31) return nullptr;
  // The datum: a number of at most KRecordDatumDigitsMax digits, as every
  // datum the writer accepts is.
  if (f.datumDigits < 1 || f.datumDigits > static_cast<int>(KRecordDatumDigitsMax) || f.cycleCount < INT32_MIN ||
      f.cycleCount > INT32_MAX)
    return nullptr;
  const uint8_t form = static_cast<uint8_t>(f.datumDigits | (f.datum[0] == '-' ? TDatumForm::kMinus : 0) |
                                            (f.datum[0] == '+' ? TDatumForm::kPlus : 0));

  if (s.count == s.room) {
    // Past the room made from the file's first part: its records come
    // denser later on, or it grew while it was read.
    THistoryLog& log = *s.log;
    log.CloseSink(s);
    log.MakeRoom(s.count + 1);
    s = log.OpenSink();
  }
  const size_t k = s.count++;
  if (!s.runHasRecord) {
    // The run's first record: its header is complete.
    THistoryLog& log = *s.log;
    log.inHeader_ = log.inPreamble_ = false;
    log.runs_.back().firstMinute = minute;
    log.SettleSeries();
    s.runHasRecord = true;
  }
  if (f.datumDecimals > 0 && !s.point) s.point = s.log->MakePointRoom(k);
  if (s.point) s.point[k] = static_cast<uint8_t>(f.datumDecimals);
  s.minute[k] = static_cast<uint32_t>(minute);
  // Nearly every datum fits 16 bits; the first that does not widens them
  // all to 32, and the few beyond 32 keep their high halves apart.
  if (s.datum16 && (f.datumNumber < INT16_MIN || f.datumNumber > INT16_MAX)) {
    s.datum = s.log->WidenDatums(k);
    s.datum16 = nullptr;
  }
  if ((f.datumNumber < INT32_MIN || f.datumNumber > INT32_MAX) && !s.high) s.high = s.log->MakeHighRoom(k);
  if (s.high) s.high[k] = static_cast<int32_t>(f.datumNumber >> 32);
  if (s.datum16) s.datum16[k] = static_cast<int16_t>(f.datumNumber);
  else s.datum[k] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(f.datumNumber)));
  s.cycle[k] = static_cast<int32_t>(f.cycleCount);
  if (s.line) s.line[k] = s.lineNo;
  s.meta[k] = Meta(s.runIndex, channel, form);
  s.channelsSeen |= 1u << channel;
  return e;
}

void THistoryLog::CountOther() {
  ++others_;
  if (!othersBefore_.empty() && othersBefore_.back().first == count_) othersBefore_.back().second = others_;
  else othersBefore_.emplace_back(count_, others_);
}

void THistoryLog::TakeOther(const char* b, const char* e) {
  CountOther();
  const std::string_view s = Trimmed(b, e);
  if (s == kHeaderFirst) {
    if (runs_.size() < 65535)
      runs_.push_back(THistoryRun{static_cast<int>(runs_.size()), lineNo_, KNoMinute, 0, {}});
    inHeader_ = true;
    sawParameters_ = false;
    named_.clear();
    return;
  }
  // The named channels follow the header block, before the run's first record.
  if (runs_.back().number > 0 && runs_.back().firstMinute == KNoMinute) {
    TChannelHeader h;
    if (ParseChannelHeaderLine(s, h)) {
      named_.push_back(THistorySeries{h.channel, THistorySeries::Named, std::move(h.name), std::move(h.unit)});
      return;
    }
  }
  if (s == kHeaderLast) {
    inHeader_ = false;
    return;
  }
  if (s == kParameters && inHeader_) {
    sawParameters_ = true;
    return;
  }
  if (EndsWith(s, " did not exist when")) {
    inPreamble_ = true;
    return;
  }
  for (std::string_view fixed : kFixedLines)
    if (s == fixed) return;
  if (inHeader_) {
    // "n: text": a data type of the table, or after the parameter heading
    // the data type of channel n.
    size_t i = 0;
    unsigned n = 0;
    while (i < s.size() && i < 3 && s[i] >= '0' && s[i] <= '9') n = n * 10 + static_cast<unsigned>(s[i++] - '0');
    if (i > 0 && i + 1 < s.size() && s[i] == ':' && s[i + 1] == ' ') {
      if (sawParameters_ && n < 32 && Trimmed(s.data() + i + 1, s.data() + s.size()) == KDaTyCode01StrLng)
        runs_.back().temperatureChannels |= 1u << n;
      return;
    }
  }
  Skip(b, e);
}

void THistoryLog::SettleSeries() {
  THistoryRun& run = runs_.back();
  for (int ch = 0; ch < 32; ++ch) {
    THistorySeries want{ch, (run.temperatureChannels >> ch) & 1u ? THistorySeries::Temperature : THistorySeries::Datum,
                        {}, {}};
    // A channel read by name gives its reading as read, whatever the
    // parameter line says of it.
    for (const THistorySeries& named : named_)
      if (named.channel == ch) want = named;
    auto key = std::make_tuple(ch, int(want.kind), want.name, want.unit);
    auto [it, added] = seriesIndex_.emplace(std::move(key), static_cast<uint16_t>(series_.size()));
    if (added) {
      if (series_.size() >= UINT16_MAX) {
        // Beyond what anyone writes: further ones share the last.
        seriesIndex_.erase(it);
        run.series[size_t(ch)] = static_cast<uint16_t>(series_.size() - 1);
        continue;
      }
      series_.push_back(std::move(want));
    }
    run.series[size_t(ch)] = it->second;
  }
  named_.clear();
}

void THistoryLog::Skip(const char* b, const char* e) {
  ++skippedCount_;
  if (const int channel = RecordLikeChannel(b, e); channel >= 0) ++skippedByChannel_[channel];
  if (skipped_.size() < kSkippedKeptMax)
    skipped_.push_back(
        THistorySkipped{lineNo_, std::string(b, std::min(static_cast<size_t>(e - b), kSkippedTextMax))});
}

size_t THistoryLog::SortNewRecords(size_t from) {
  // Time goes backwards in a log only when the clock was set back or an
  // autumn night repeats an hour; otherwise there is nothing to do.
  size_t first = from > 0 ? from - 1 : 0;
  bool sorted = true;
  for (size_t i = first + 1; i < count_; ++i)
    if (minute_[i] < minute_[i - 1]) {
      sorted = false;
      break;
    }
  if (sorted) return from;
  if (line_.empty()) {
    THugeArray<int64_t> lines(minute_.size());
    for (size_t i = 0; i < count_; ++i) lines[i] = Line(i);
    line_.swap(lines);
  }
  uint32_t lowest = UINT32_MAX;
  for (size_t i = from; i < count_; ++i) lowest = std::min(lowest, minute_[i]);
  const size_t start = std::min(from, static_cast<size_t>(std::upper_bound(minute_.begin(), minute_.begin() + from, lowest) - minute_.begin()));
  THugeArray<uint32_t> order(count_ - start);
  std::iota(order.begin(), order.end(), static_cast<uint32_t>(start));
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return minute_[a] < minute_[b]; });
  auto apply = [&](auto& v) {
    std::decay_t<decltype(v)> tmp(order.size());
    for (size_t k = 0; k < order.size(); ++k) tmp[k] = v[order[k]];
    std::copy(tmp.begin(), tmp.end(), v.begin() + static_cast<ptrdiff_t>(start));
  };
  apply(minute_);
  if (datum32_) apply(datum_);
  else apply(datum16_);
  apply(cycle_);
  apply(line_);
  apply(meta_);
  apply(second_);
  if (!point_.empty()) apply(point_);
  if (!high_.empty()) apply(high_);
  return start;
}

size_t THistoryLog::PlaceSeconds(size_t from, size_t before) {
  // Records read before that the sort moved: place them all afresh.
  if (from < before) {
    anchors_.clear();
    from = 0;
  }
  if (from >= count_) return SIZE_MAX;
  anchors_.resize(runs_.size(), TAnchor{SIZE_MAX, 0, 0, 0});
  // The runs the new records belong to take their open anchor up again, and
  // the records it held may move: from the start of its minute on.
  size_t redo = from;
  if (from > 0) {
    std::vector<bool> seen(anchors_.size());
    for (size_t i = from; i < count_; ++i) {
      if (seen[Run(i)]) continue;
      seen[Run(i)] = true;
      if (anchors_[Run(i)].first != SIZE_MAX) redo = std::min(redo, anchors_[Run(i)].first);
    }
  }
  redo = LowerBound(minute_[redo]);
  const std::vector<uint8_t> old(second_.begin() + ptrdiff_t(redo), second_.begin() + ptrdiff_t(std::max(redo, before)));

  // Local places: the seconds are single bytes, whose stores could change
  // any member as far as the compiler knows.
  const uint32_t* const minute = minute_.begin();
  const int32_t* const cycle = cycle_.begin();
  const uint32_t* const meta = meta_.begin();
  uint8_t* const second = second_.begin();
  auto place = [&](unsigned run) {
    const TAnchor& a = anchors_[run];
    const int64_t offset = a.lo + (a.hi - a.lo - 1) / 2;
    for (size_t j = a.first; j <= a.last; ++j)
      if ((meta[j] >> 16) == run)
        second[j] = static_cast<uint8_t>(offset + KCycleSeconds * cycle[j] - int64_t(minute[j]) * 60);
  };
  // Within a run and an anchor, seconds grow with the count. Where a minute
  // holds a count that did not grow, another run or another anchor, its
  // seconds may not: those minutes are looked at again below.
  std::vector<size_t> odd;
  auto mayNotGrow = [&](size_t i) {
    return i > 0 && minute_[i] == minute_[i - 1] && (Run(i) != Run(i - 1) || cycle_[i] <= cycle_[i - 1]);
  };
  for (size_t i = redo; i < from; ++i)
    if (mayNotGrow(i)) odd.push_back(i);
  // An anchor taken up again starts within a minute that was spread with it.
  for (const TAnchor& a : anchors_)
    if (a.first != SIZE_MAX && a.first >= redo && a.first > 0 && minute_[a.first] == minute_[a.first - 1])
      odd.push_back(a.first);
  // A run's records come one after another: its anchor is held here
  // while they are read.
  const size_t n = count_;
  for (size_t i = from; i < n;) {
    const unsigned run = meta[i] >> 16;
    TAnchor a = anchors_[run];
    size_t j = i;
    for (; j < n && (meta[j] >> 16) == run; ++j) {
      if (a.first != SIZE_MAX && j > i) {
        // Nearly every record: of the run of the one before, a later count
        // (or a later minute), and the anchor fits it. Taken in a loop of
        // its own, whose state stays in registers.
        int64_t lo = a.lo, hi = a.hi;
        uint32_t lastMinute = minute[j - 1];
        int32_t lastCycle = cycle[j - 1];
        size_t k = j;
        for (; k < n; ++k) {
          const uint32_t m = minute[k];
          const int32_t c = cycle[k];
          if ((meta[k] >> 16) != run || (m == lastMinute && c <= lastCycle)) break;
          const int64_t at = int64_t(m) * 60 - KCycleSeconds * c;
          const int64_t l = std::max(lo, at), h = std::min(hi, at + 60);
          if (l >= h) break;
          lo = l;
          hi = h;
          lastMinute = m;
          lastCycle = c;
        }
        if (k > j) {
          a.lo = lo;
          a.hi = hi;
          a.last = k - 1;
        }
        j = k;
        if (j >= n || (meta[j] >> 16) != run) break;
      }
      const bool sameMinute = j > 0 && minute[j] == minute[j - 1];
      if (sameMinute && ((meta[j - 1] >> 16) != run || cycle[j] <= cycle[j - 1])) odd.push_back(j);
      // The offsets between clock and count that put this record in its minute.
      const int64_t lo = int64_t(minute[j]) * 60 - KCycleSeconds * cycle[j], hi = lo + 60;
      if (a.first != SIZE_MAX) {
        const int64_t l = std::max(a.lo, lo), h = std::min(a.hi, hi);
        if (l < h) {
          a.lo = l;
          a.hi = h;
          a.last = j;
          continue;
        }
        // No offset fits them all: what came before keeps its anchor.
        anchors_[run] = a;
        place(run);
      }
      if (sameMinute && (odd.empty() || odd.back() != j)) odd.push_back(j);
      a = TAnchor{j, j, lo, hi};
    }
    anchors_[run] = a;
    i = j;
  }
  for (size_t r = 0; r < anchors_.size(); ++r)
    if (anchors_[r].first != SIZE_MAX && anchors_[r].last >= from) place(static_cast<uint16_t>(r));
  std::sort(odd.begin(), odd.end());
  size_t done = 0;  // minutes before this index are spread
  for (size_t i : odd) {
    if (i < done) continue;
    const size_t a = LowerBound(minute_[i]);
    done = UpperBound(minute_[i]);
    SpreadMinute(a, done);
  }
  for (size_t j = redo; j < before; ++j)
    if (second_[j] != old[j - redo]) return j;
  return SIZE_MAX;
}

void THistoryLog::SpreadMinute(size_t a, size_t b) {
  std::array<int, 32> last;
  uint32_t seen = 0;
  bool grows = true;
  for (size_t i = a; i < b; ++i) {
    const unsigned ch = Channel(i);
    if ((seen >> ch) & 1u) grows = grows && second_[i] > last[ch];
    seen |= 1u << ch;
    last[ch] = second_[i];
  }
  if (grows) return;
  std::vector<size_t> mine;
  for (unsigned ch = 0; ch < 32; ++ch) {
    if (!((seen >> ch) & 1u)) continue;
    mine.clear();
    for (size_t i = a; i < b; ++i)
      if (static_cast<unsigned>(Channel(i)) == ch) mine.push_back(i);
    // A reading placed no later than the one before shares the stretch up
    // to the next later one (or the minute's end) with those before it.
    for (size_t k = 0, j; k < mine.size(); k = j) {
      const int t0 = second_[mine[k]];
      for (j = k + 1; j < mine.size() && second_[mine[j]] <= t0;) ++j;
      const int end = j < mine.size() ? second_[mine[j]] : 60;
      const int n = static_cast<int>(j - k);
      for (int q = 1; q < n; ++q) second_[mine[k + size_t(q)]] = static_cast<uint8_t>(t0 + q * (end - t0) / n);
    }
  }
}

int64_t THistoryLog::Line(size_t i) const {
  if (!line_.empty()) return line_[i];
  // The last place where other lines came before record i.
  auto it = std::upper_bound(othersBefore_.begin(), othersBefore_.end(), i,
                             [](size_t r, const std::pair<size_t, int64_t>& p) { return r < p.first; });
  return static_cast<int64_t>(i) + 1 + (it == othersBefore_.begin() ? 0 : std::prev(it)->second);
}

size_t THistoryLog::LowerBound(int64_t minute) const {
  if (minute <= 0) return 0;
  if (minute > int64_t(UINT32_MAX)) return count_;
  return static_cast<size_t>(
      std::lower_bound(minute_.begin(), minute_.begin() + ptrdiff_t(count_), static_cast<uint32_t>(minute)) -
      minute_.begin());
}

size_t THistoryLog::UpperBound(int64_t minute) const {
  if (minute < 0) return 0;
  if (minute >= int64_t(UINT32_MAX)) return count_;
  return static_cast<size_t>(
      std::upper_bound(minute_.begin(), minute_.begin() + ptrdiff_t(count_), static_cast<uint32_t>(minute)) -
      minute_.begin());
}

char* THistoryLog::DatumTextTo(size_t i, char* out) const {
  const uint8_t f = Form(i);
  const int64_t d = Datum(i);
  if (f & TDatumForm::kMinus) *out++ = '-';
  else if (f & TDatumForm::kPlus) *out++ = '+';
  // The digits where they go; then, rarely, the zeros the datum was written
  // with in front and its decimal point put in among them.
  const uint64_t a = d < 0 ? uint64_t(0) - uint64_t(d) : uint64_t(d);
  char* end;
  if (a < 10000) {
    // Nearly every datum: up to four digits, two at a time.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    // The four characters in a word, the leading zeros shifted out: bytes
    // stored one by one and read back as one would stall.
    const unsigned v = static_cast<unsigned>(a), hi = v / 100, lo = v % 100;
    uint32_t four = uint32_t(uint8_t(kPairs[2 * hi])) | uint32_t(uint8_t(kPairs[2 * hi + 1])) << 8 |
                    uint32_t(uint8_t(kPairs[2 * lo])) << 16 | uint32_t(uint8_t(kPairs[2 * lo + 1])) << 24;
    const unsigned skip = v >= 1000 ? 0 : v >= 100 ? 1 : v >= 10 ? 2 : 3;
    four >>= 8 * skip;
    std::memcpy(out, &four, 4);
    end = out + (4 - skip);
  } else {
    end = std::to_chars(out, out + KRecordDatumMax, a).ptr;
  }
  const size_t written = static_cast<size_t>(end - out);
  const size_t width = f & TDatumForm::kDigits;
  const size_t decimals = static_cast<size_t>(Decimals(i));
  if (written >= width && decimals == 0) return end;
  const size_t zeros = width > written ? width - written : 0;
  if (zeros > 0) {
    std::memmove(out + zeros, out, written);
    std::memset(out, '0', zeros);
  }
  const size_t n = written + zeros;
  if (decimals > 0 && decimals < n) {
    std::memmove(out + n - decimals + 1, out + n - decimals, decimals);
    out[n - decimals] = '.';
    return out + n + 1;
  }
  return out + n;
}

std::string THistoryLog::DatumText(size_t i) const {
  char text[KRecordDatumMax + 8];
  return std::string(text, DatumTextTo(i, text));
}

std::string SkippedByChannelText(const THistoryLog& log) {
  std::string out;
  for (const auto& [channel, count] : log.SkippedByChannel())
    out += (out.empty() ? "channel " : ", channel ") + std::to_string(channel) + ": " + std::to_string(count);
  return out;
}

std::string THistoryLog::RecordText(size_t i) const {
  return BuildRecordLine(WallMinuteDateTime(Minute(i)), Channel(i), DatumText(i), cycle_[i]);
}

std::string PendingLogLines(const std::string& logPath) {
  std::string bytes;
  try {
    bytes = ReadFileBytes(logPath + KJournalSuffix);
  } catch (const std::exception&) {
    return std::string();
  }
  // Only lines that go right after what the log holds now: after a flush
  // that failed part-way some of them are in the log already.
  const size_t firstEnd = bytes.find('\n');
  if (firstEnd == std::string::npos) return std::string();
  const std::string first = DataLogText(bytes.substr(0, firstEnd));
  const std::string since = "=== pending since data log byte ";
  struct stat st;
  if (first.rfind(since, 0) != 0 || ::stat(logPath.c_str(), &st) != 0 ||
      first.substr(since.size()) != std::to_string(st.st_size))
    return std::string();
  std::string out;
  size_t at = firstEnd + 1;
  while (at < bytes.size()) {
    const size_t end = bytes.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    const std::string line = DataLogText(bytes.substr(at, end - at));
    if (!line.empty()) out += line + "\r\n";
    at = end + 1;
  }
  return out;
}

}  // namespace tavlo

