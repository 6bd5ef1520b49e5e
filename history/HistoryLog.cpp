#include "history/HistoryLog.h"

#include <fcntl.h>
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
// the end. The form keeps what is needed to write the text back.
bool ReadPaddedInt(const char* p, const char* e, int32_t& value, uint8_t& form) {
  while (p < e && *p == ' ') ++p;
  uint8_t f = 0;
  if (p < e && (*p == '-' || *p == '+')) {
    f = (*p == '-') ? TDatumForm::kMinus : TDatumForm::kPlus;
    ++p;
  }
  const ptrdiff_t digits = e - p;
  if (digits < 1 || digits > 10) return false;
  int64_t v = 0;
  for (; p < e; ++p) {
    const unsigned c = static_cast<unsigned char>(*p) - '0';
    if (c > 9) return false;
    v = v * 10 + c;
  }
  if (f & TDatumForm::kMinus) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<int32_t>(v);
  form = static_cast<uint8_t>(f | digits);
  return true;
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
// A "line" this long is no line Tavlo wrote: it is skipped in pieces rather
// than held whole.
constexpr size_t kLineMax = 64 << 10;

}  // namespace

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
  for (auto* v : {&minute_, &datum_, &cycle_, &line_}) v->clear();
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
  const size_t before = minute_.size();
  if (offset == 0 && st.st_size > 0) {
    // Room for the file's records (about 22 bytes each) at once; what stays
    // unused is never touched, so it costs no memory.
    const size_t guess = static_cast<size_t>(st.st_size / 20 + 16);
    for (auto* v : {&minute_, &datum_, &cycle_, &line_}) v->reserve(guess);
    run_.reserve(guess);
    channel_.reserve(guess);
    form_.reserve(guess);
  }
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
      ParseLines(begin, lastEnd);
      offset_ += lastEnd - begin;
    }
    held = static_cast<size_t>(end - lastEnd);
    if (held > 0 && lastEnd > begin) std::memmove(buf.data(), lastEnd, held);
  }
  ::close(fd);
  SortNewRecords(before);
  result.newRecords = static_cast<int64_t>(minute_.size()) - static_cast<int64_t>(before);
  return result;
}

void THistoryLog::ParseLines(const char* p, const char* end) {
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* e = nl ? nl : end;
    const char* next = nl ? nl + 1 : end;
    if (e > p && e[-1] == '\r') --e;
    ++lineNo_;
    TakeLine(p, e);
    p = next;
  }
}

void THistoryLog::TakeLine(const char* b, const char* e) {
  if (b < e && ((*b >= '0' && *b <= '9') || *b == '-')) {
    if (TakeRecord(b, e)) return;
  }
  TakeOther(b, e);
}

bool THistoryLog::TakeRecord(const char* b, const char* e) {
  const char* c1 = b;
  while (c1 < e && *c1 != ',') ++c1;
  if (c1 == e) return false;
  const size_t stampLen = static_cast<size_t>(c1 - b);
  int32_t minute;
  if (hourKeyLen_ > 0 && stampLen == hourKeyLen_ + 2 && std::memcmp(b, hourKey_, hourKeyLen_) == 0) {
    const unsigned m1 = static_cast<unsigned char>(c1[-2]) - '0', m2 = static_cast<unsigned char>(c1[-1]) - '0';
    if (m1 > 5 || m2 > 9) return false;
    minute = hourMinute_ + static_cast<int32_t>(m1 * 10 + m2);
  } else {
    TQelStamp t;
    if (!DecodeQelDateTime(std::string_view(b, stampLen), t) || t.year < kYearMin || t.year > kYearMax) return false;
    if (stampLen - 2 <= sizeof hourKey_) {
      std::memcpy(hourKey_, b, stampLen - 2);
      hourKeyLen_ = stampLen - 2;
      hourMinute_ = WallMinute(t.year, t.month, t.day, t.hour, 0);
    }
    minute = WallMinute(t.year, t.month, t.day, t.hour, t.minute);
  }
  // Channel: unpadded decimal, one of the 32 a bit set can hold.
  const char* p = c1 + 1;
  unsigned channel = 0;
  const char* c2 = p;
  while (c2 < e && *c2 >= '0' && *c2 <= '9') channel = channel * 10 + static_cast<unsigned>(*c2++ - '0');
  if (c2 == p || c2 - p > 2 || c2 == e || *c2 != ',' || channel > 31) return false;
  const char* c3 = c2 + 1;
  while (c3 < e && *c3 != ',') ++c3;
  if (c3 == e) return false;
  int32_t datum, cycle;
  uint8_t form, cycleForm;
  if (!ReadPaddedInt(c2 + 1, c3, datum, form) || !ReadPaddedInt(c3 + 1, e, cycle, cycleForm)) return false;
  if (cycleForm & TDatumForm::kPlus) return false;

  inHeader_ = inPreamble_ = false;
  const uint16_t run = static_cast<uint16_t>(runs_.size() - 1);
  if (runs_.back().firstMinute == INT32_MIN) runs_.back().firstMinute = minute;
  minute_.push_back(minute);
  datum_.push_back(datum);
  cycle_.push_back(cycle);
  line_.push_back(static_cast<int32_t>(std::min<int64_t>(lineNo_, INT32_MAX)));
  run_.push_back(run);
  channel_.push_back(static_cast<uint8_t>(channel));
  form_.push_back(form);
  channelsSeen_ |= 1u << channel;
  return true;
}

void THistoryLog::TakeOther(const char* b, const char* e) {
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
  for (size_t i = first + 1; i < minute_.size(); ++i)
    if (minute_[i] < minute_[i - 1]) {
      sorted = false;
      break;
    }
  if (sorted) return;
  int32_t lowest = INT32_MAX;
  for (size_t i = from; i < minute_.size(); ++i) lowest = std::min(lowest, minute_[i]);
  const size_t start = std::min(from, static_cast<size_t>(std::upper_bound(minute_.begin(), minute_.begin() + from, lowest) - minute_.begin()));
  std::vector<uint32_t> order(minute_.size() - start);
  std::iota(order.begin(), order.end(), static_cast<uint32_t>(start));
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return minute_[a] < minute_[b]; });
  auto apply = [&](auto& v) {
    std::vector<typename std::decay_t<decltype(v)>::value_type> tmp(order.size());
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

size_t THistoryLog::LowerBound(int32_t minute) const {
  return static_cast<size_t>(std::lower_bound(minute_.begin(), minute_.end(), minute) - minute_.begin());
}

size_t THistoryLog::UpperBound(int32_t minute) const {
  return static_cast<size_t>(std::upper_bound(minute_.begin(), minute_.end(), minute) - minute_.begin());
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
