#include "history/HistoryLog.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <numeric>
#include <string_view>

#include "decode/DataTypeCodes.h"
#include "text/DoneWithLib.h"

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

// Years whose minutes fit the 32-bit time with room to spare.
constexpr int kYearMin = 1900, kYearMax = 5000;

// Reads spaces, an optional sign and 1 to 10 digits that fit 32 bits, up to
// the stop character, and returns where it stopped (nullptr when the text is
// no such number). The form keeps what is needed to write the text back.
inline const char* ReadPaddedInt(const char* p, const char* e, char stop, int32_t& value, uint8_t& form) {
  while (p < e && *p == ' ') ++p;
  uint8_t f = 0;
  if (p < e && (*p == '-' || *p == '+')) {
    f = (*p == '-') ? TDatumForm::kMinus : TDatumForm::kPlus;
    ++p;
  }
  const char* first = p;
  uint64_t v = 0;
  while (p < e) {
    const unsigned c = static_cast<unsigned char>(*p) - '0';
    if (c > 9) break;
    v = v * 10 + c;
    ++p;
  }
  const ptrdiff_t digits = p - first;
  if (digits < 1 || digits > 10 || (p < e ? *p != stop : stop != '\n')) return nullptr;
  const int64_t s = (f & TDatumForm::kMinus) ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  if (s < INT32_MIN || s > INT32_MAX) return nullptr;
  value = static_cast<int32_t>(s);
  form = static_cast<uint8_t>(f | digits);
  return p;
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

constexpr size_t kReadChunk = 4 << 20;
// The shortest record line: "5307a00,1,1,0" and its line end.
constexpr int64_t kRecordMin = 14;
// A "line" this long is no line Tavlo wrote: it is skipped in pieces rather
// than held whole.
constexpr size_t kLineMax = 64 << 10;

// Below this an array takes ordinary pages.
constexpr size_t kHugeFrom = 1 << 20;
constexpr size_t kHugePage = 2 << 20;

size_t HugeLength(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

template <class T>
void* THugePageAllocator<T>::AllocateHuge(size_t bytes) {
  if (bytes < kHugeFrom) return ::operator new(bytes);
  // Map a huge page more than needed and keep the part that starts on a
  // huge page's boundary.
  const size_t len = HugeLength(bytes);
  void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t tail = aligned + len, end = start + len + kHugePage;
  if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
  ::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

template <class T>
void THugePageAllocator<T>::FreeHuge(void* p, size_t bytes) {
  if (bytes < kHugeFrom) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, HugeLength(bytes));
}

template struct THugePageAllocator<int32_t>;
template struct THugePageAllocator<uint16_t>;
template struct THugePageAllocator<uint8_t>;
template struct THugePageAllocator<uint32_t>;
template struct THugePageAllocator<int64_t>;

int32_t WallMinute(int year, int month, int day, int hour, int minute) {
  return static_cast<int32_t>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 1440 +
                              hour * 60 + minute);
}

std::string WallMinuteIso(int32_t minute) {
  const int64_t days = (minute >= 0 ? minute : minute - 1439) / 1440;
  const int rest = static_cast<int>(minute - days * 1440);
  int y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[32];
  snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:00", y, m, d, rest / 60, rest % 60);
  return buf;
}

void THistoryLog::Clear() {
  offset_ = 0;
  lineNo_ = 0;
  count_ = 0;
  for (auto* v : {&minute_, &datum_, &cycle_}) v->clear();
  line_.clear();
  othersBefore_.clear();
  others_ = 0;
  run_.clear();
  channel_.clear();
  form_.clear();
  runs_.assign(1, THistoryRun{0, 0, INT32_MIN, 0});
  channelsSeen_ = 0;
  inHeader_ = inPreamble_ = sawParameters_ = false;
  skippedCount_ = 0;
  skipped_.clear();
  hourKeyLen_ = 0;
}

THistoryReadResult THistoryLog::Open(const std::string& path) {
  path_ = path;
  Clear();
  return ReadFrom(0);
}

THistoryReadResult THistoryLog::ReadMore() { return ReadFrom(offset_); }

THistoryReadResult THistoryLog::ReadFrom(int64_t offset) {
  THistoryReadResult result{THistoryReadStatus::Ok, "", 0, false};
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {THistoryReadStatus::Unreadable, std::strerror(errno), 0, false};
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string why = S_ISDIR(st.st_mode) ? "Is a directory" : "Not a regular file";
    ::close(fd);
    return {THistoryReadStatus::Unreadable, why, 0, false};
  }
  if (st.st_size < offset) {
    Clear();
    offset = 0;
    result.restarted = true;
  }
  const size_t before = count_;
  // Room for as many records as the file could hold, at once.
  if (st.st_size > offset) MakeRoom(count_ + static_cast<size_t>((st.st_size - offset) / kRecordMin) + 1);
  offset_ = offset;
  std::string buf;
  size_t held = 0;  // bytes of an unfinished line at the front of buf
  int64_t pos = offset;
  for (;;) {
    if (buf.size() - held < kReadChunk / 2) buf.resize(held + kReadChunk);
    const ssize_t n = ::pread(fd, buf.data() + held, buf.size() - held, pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = {THistoryReadStatus::Unreadable, std::strerror(errno), 0, false};
      break;
    }
    if (n == 0) break;
    pos += n;
    const char* begin = buf.data();
    const char* end = begin + held + static_cast<size_t>(n);
    // Complete lines only: up to the last line end in what is held.
    const char* lastEnd = end;
    while (lastEnd > begin && lastEnd[-1] != '\n') --lastEnd;
    if (lastEnd == begin && static_cast<size_t>(end - begin) > kLineMax) lastEnd = end;
    if (lastEnd > begin) {
      MakeRoom(count_ + static_cast<size_t>(lastEnd - begin) / kRecordMin + 1);
      ParseLines(begin, lastEnd);
      offset_ += lastEnd - begin;
    }
    held = static_cast<size_t>(end - lastEnd);
    if (held > 0 && lastEnd > begin) std::memmove(buf.data(), lastEnd, held);
  }
  ::close(fd);
  SortNewRecords(before);
  result.newRecords = static_cast<int64_t>(count_) - static_cast<int64_t>(before);
  return result;
}

void THistoryLog::MakeRoom(size_t records) {
  if (minute_.size() >= records) return;
  const size_t n = std::max(records, minute_.size() + minute_.size() / 2);
  for (auto* v : {&minute_, &datum_, &cycle_}) v->resize(n);
  if (!line_.empty()) line_.resize(n);
  run_.resize(n);
  channel_.resize(n);
  form_.resize(n);
}

void THistoryLog::ParseLines(const char* p, const char* end) {
  while (p < end) {
    ++lineNo_;
    // Nearly every line is a record: it is read without looking for its end
    // first.
    const char* e = nullptr;
    if ((*p >= '0' && *p <= '9') || *p == '-') e = TakeRecord(p, end);
    if (!e) {
      e = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!e) e = end;
      const char* text = e;
      if (text > p && text[-1] == '\r') --text;
      TakeOther(p, text);
    }
    p = e < end ? e + 1 : end;
  }
}

const char* THistoryLog::TakeRecord(const char* b, const char* end) {
  int32_t minute;
  const char* c1;
  uint64_t head = 0;
  if (end - b >= 16) std::memcpy(&head, b, 8);
  // A record of the same hour as the one before: only its minute is new.
  if (hourKeyLen_ > 0 && end - b >= 16 && (head & hourKeyMask_) == hourKey_ && b[hourKeyLen_ + 2] == ',') {
    c1 = b + hourKeyLen_ + 2;
    const unsigned m1 = static_cast<unsigned char>(c1[-2]) - '0', m2 = static_cast<unsigned char>(c1[-1]) - '0';
    if (m1 > 5 || m2 > 9) return nullptr;
    minute = hourMinute_ + static_cast<int32_t>(m1 * 10 + m2);
  } else {
    // The stamp: at most 12 characters for the years this log can hold.
    c1 = b;
    const char* stampEnd = std::min(end, b + 13);
    while (c1 < stampEnd && *c1 != ',') ++c1;
    if (c1 == stampEnd) return nullptr;
    const size_t stampLen = static_cast<size_t>(c1 - b);
    TQelStamp t;
    if (!DecodeQelDateTime(std::string_view(b, stampLen), t) || t.year < kYearMin || t.year > kYearMax)
      return nullptr;
    hourKeyLen_ = 0;
    if (stampLen - 2 <= 8 && end - b >= 16) {
      hourKeyLen_ = stampLen - 2;
      hourKeyMask_ = hourKeyLen_ == 8 ? ~uint64_t(0) : ((uint64_t(1) << (8 * hourKeyLen_)) - 1);
      hourKey_ = head & hourKeyMask_;
      hourMinute_ = WallMinute(t.year, t.month, t.day, t.hour, 0);
    }
    minute = WallMinute(t.year, t.month, t.day, t.hour, t.minute);
  }
  // Channel: unpadded decimal, one of the 32 a bit set can hold.
  const char* p = c1 + 1;
  unsigned channel = 0;
  const char* c2 = p;
  while (c2 < end && *c2 >= '0' && *c2 <= '9' && c2 - p < 3) channel = channel * 10 + static_cast<unsigned>(*c2++ - '0');
  if (c2 == p || c2 - p > 2 || c2 == end || *c2 != ',' || channel > 31) return nullptr;
  int32_t datum, cycle;
  uint8_t form, cycleForm;
  const char* c3 = ReadPaddedInt(c2 + 1, end, ',', datum, form);
  if (!c3) return nullptr;
  const char* e = ReadPaddedInt(c3 + 1, end, '\r', cycle, cycleForm);
  if (e && e < end) ++e;  // past the CR
  else e = ReadPaddedInt(c3 + 1, end, '\n', cycle, cycleForm);
  if (!e || (e < end && *e != '\n') || (cycleForm & TDatumForm::kPlus)) return nullptr;

  inHeader_ = inPreamble_ = false;
  const uint16_t run = static_cast<uint16_t>(runs_.size() - 1);
  if (runs_.back().firstMinute == INT32_MIN) runs_.back().firstMinute = minute;
  const size_t k = count_++;
  minute_[k] = minute;
  datum_[k] = datum;
  cycle_[k] = cycle;
  if (!line_.empty()) line_[k] = lineNo_;
  run_[k] = run;
  channel_[k] = static_cast<uint8_t>(channel);
  form_[k] = form;
  channelsSeen_ |= 1u << channel;
  return e;
}

void THistoryLog::TakeOther(const char* b, const char* e) {
  ++others_;
  if (!othersBefore_.empty() && othersBefore_.back().first == count_) othersBefore_.back().second = others_;
  else othersBefore_.emplace_back(count_, others_);
  const std::string_view s = Trimmed(b, e);
  if (s == kHeaderFirst) {
    if (runs_.size() < 65535)
      runs_.push_back(THistoryRun{static_cast<int>(runs_.size()), lineNo_, INT32_MIN, 0});
    inHeader_ = true;
    sawParameters_ = false;
    return;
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

void THistoryLog::Skip(const char* b, const char* e) {
  ++skippedCount_;
  if (skipped_.size() < kSkippedKeptMax)
    skipped_.push_back(
        THistorySkipped{lineNo_, std::string(b, std::min(static_cast<size_t>(e - b), kSkippedTextMax))});
}

void THistoryLog::SortNewRecords(size_t from) {
  // Time goes backwards in a log only when the clock was set back or an
  // autumn night repeats an hour; otherwise there is nothing to do.
  size_t first = from > 0 ? from - 1 : 0;
  bool sorted = true;
  for (size_t i = first + 1; i < count_; ++i)
    if (minute_[i] < minute_[i - 1]) {
      sorted = false;
      break;
    }
  if (sorted) return;
  if (line_.empty()) {
    THugeVector<int64_t> lines(minute_.size());
    for (size_t i = 0; i < count_; ++i) lines[i] = Line(i);
    line_.swap(lines);
  }
  int32_t lowest = INT32_MAX;
  for (size_t i = from; i < count_; ++i) lowest = std::min(lowest, minute_[i]);
  const size_t start = std::min(from, static_cast<size_t>(std::upper_bound(minute_.begin(), minute_.begin() + from, lowest) - minute_.begin()));
  THugeVector<uint32_t> order(count_ - start);
  std::iota(order.begin(), order.end(), static_cast<uint32_t>(start));
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return minute_[a] < minute_[b]; });
  auto apply = [&](auto& v) {
    std::decay_t<decltype(v)> tmp(order.size());
    for (size_t k = 0; k < order.size(); ++k) tmp[k] = v[order[k]];
    std::copy(tmp.begin(), tmp.end(), v.begin() + static_cast<ptrdiff_t>(start));
  };
  apply(minute_);
  apply(datum_);
  apply(cycle_);
  apply(line_);
  apply(run_);
  apply(channel_);
  apply(form_);
}

int64_t THistoryLog::Line(size_t i) const {
  if (!line_.empty()) return line_[i];
  // The last place where other lines came before record i.
  auto it = std::upper_bound(othersBefore_.begin(), othersBefore_.end(), i,
                             [](size_t r, const std::pair<size_t, int64_t>& p) { return r < p.first; });
  return static_cast<int64_t>(i) + 1 + (it == othersBefore_.begin() ? 0 : std::prev(it)->second);
}

size_t THistoryLog::LowerBound(int32_t minute) const {
  return static_cast<size_t>(std::lower_bound(minute_.begin(), minute_.begin() + ptrdiff_t(count_), minute) -
                             minute_.begin());
}

size_t THistoryLog::UpperBound(int32_t minute) const {
  return static_cast<size_t>(std::upper_bound(minute_.begin(), minute_.begin() + ptrdiff_t(count_), minute) -
                             minute_.begin());
}

std::string THistoryLog::DatumText(size_t i) const {
  const uint8_t f = form_[i];
  std::string digits = std::to_string(datum_[i] < 0 ? -static_cast<int64_t>(datum_[i]) : datum_[i]);
  const size_t width = f & TDatumForm::kDigits;
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  if (f & TDatumForm::kMinus) return "-" + digits;
  if (f & TDatumForm::kPlus) return "+" + digits;
  return digits;
}

std::string THistoryLog::RecordText(size_t i) const {
  const int32_t m = minute_[i];
  const int64_t days = (m >= 0 ? m : m - 1439) / 1440;
  const int rest = static_cast<int>(m - days * 1440);
  int y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  const TDateTime when(QDate(y, static_cast<int>(mo), static_cast<int>(d)), QTime(rest / 60, rest % 60));
  return SBuildQelDateTime(when, 6) + "," + std::to_string(channel_[i]) + "," + SAddSpacesLeft(DatumText(i), 5) +
         "," + SAddSpacesLeft(std::to_string(cycle_[i]), 5);
}

bool THistoryLog::IsTemperature(size_t i) const {
  return (runs_[run_[i]].temperatureChannels >> channel_[i]) & 1u;
}

double THistoryLog::Value(size_t i) const { return IsTemperature(i) ? datum_[i] / 100.0 : datum_[i]; }

}  // namespace tavlo
