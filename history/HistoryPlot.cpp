#include "history/HistoryPlot.h"
#include "platform/ShownText.h"

#include <QImage>
#include <png.h>

#include <csetjmp>
#include <array>
#include <cmath>
#include <limits>

#include "history/HistoryOutput.h"

namespace tavlo {

namespace {

constexpr double kMinuteS = 60, kHourS = 3600, kDayS = 86400;
// A twelfth of 365.2425 days, the mean Gregorian year. It only selects and recognises a step;
// month ticks themselves are placed by the calendar.
constexpr double kMonthS = 30.436875 * kDayS;

// Reading the key as UTC gives back the wall-clock time without a time zone or summer time shift.
// floor, unlike a plain cast, also rounds down for keys before 1970.
QDateTime KeyToWallClock(double key) {
  return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(std::floor(key)), Qt::UTC);
}

}  // namespace

// Ticks on whole minutes, hours, days, weeks (from Monday) or months, labelled
// with as much of the date and time as the step needs.
class THistoryTimeTicker : public QCPAxisTicker {
public:
  THistoryTimeTicker() { setTickCount(7); }

protected:
  // Takes the smallest step that divides the range into at most seven parts. For one day, 3 hours
  // would give 8 parts, so the step is 6 hours with 4.
  double getTickStep(const QCPRange& range) override {
    static constexpr double steps[] = {kMinuteS,     2 * kMinuteS, 5 * kMinuteS, 10 * kMinuteS, 15 * kMinuteS,
                                       30 * kMinuteS, kHourS,      2 * kHourS,   3 * kHourS,    6 * kHourS,
                                       12 * kHourS,   kDayS,       2 * kDayS,    7 * kDayS,     kMonthS,
                                       2 * kMonthS,   3 * kMonthS, 6 * kMonthS,  12 * kMonthS};
    for (double s : steps)
      if (range.size() / s <= tickCount()) return s;
    // Beyond seven years the step is a whole number of years: 20 years over 7 is 2.86, rounded up
    // to 3.
    return std::ceil(range.size() / tickCount() / (12 * kMonthS)) * 12 * kMonthS;
  }

  // The steps can be compared exactly because they are the same constants getTickStep returned.
  // The counts divide a step evenly: 3 marks cut an hour into quarters, 2 cut 12 hours into 4-hour
  // parts, 6 cut a week into days.
  int getSubTickCount(double step) override {
    if (step == kHourS || step == 6 * kHourS || step == kDayS) return 3;
    if (step == 3 * kHourS || step == 12 * kHourS) return 2;
    return step == 7 * kDayS ? 6 : 0;
  }

  QVector<double> createTickVector(double step, const QCPRange& range) override {
    // getTickLabel is not given the step, so it is kept here; QCustomPlot asks for the ticks
    // before their labels.
    step_ = step;
    QVector<double> ticks;
    if (step < 7 * kDayS) {
      // Key 0 is a midnight, so multiples of a whole step fall on its boundaries.
      for (double t = std::floor(range.lower / step) * step; t <= range.upper; t += step)
        if (t >= range.lower) ticks.push_back(t);
    } else if (step < kMonthS) {
      const double monday = 4 * kDayS;  // 1970-01-01 was a Thursday
      // Counting from a Monday keeps weekly ticks on Mondays, also for keys before it, since floor
      // rounds down.
      for (double t = std::floor((range.lower - monday) / step) * step + monday; t <= range.upper; t += step)
        if (t >= range.lower) ticks.push_back(t);
    } else {
      const int months = std::max(1, static_cast<int>(std::lround(step / kMonthS)));
      const QDate low = KeyToWallClock(range.lower).date();
      // Counting from 1 January makes the ticks fall on fixed months: a step of 3 gives January,
      // April, July and October whatever day the view starts on.
      QDate d(low.year(), 1, 1);
      while (d.addMonths(months) <= low) d = d.addMonths(months);
      for (; QDateTime(d, QTime(0, 0), Qt::UTC).toSecsSinceEpoch() <= range.upper; d = d.addMonths(months)) {
        const double t = double(QDateTime(d, QTime(0, 0), Qt::UTC).toSecsSinceEpoch());
        if (t >= range.lower) ticks.push_back(t);
      }
    }
    return ticks;
  }

  QString getTickLabel(double tick, const QLocale&, QChar, int) override {
    const QDateTime t = KeyToWallClock(tick);
    const QLocale c = QLocale::c();
    if (step_ >= kMonthS) return c.toString(t.date(), "MMM yyyy");
    if (step_ >= 7 * kDayS) return c.toString(t.date(), "d MMM yyyy");
    // A midnight among hour ticks shows its date instead of 00:00, so 6-hour ticks read 18:00, Mon
    // 5 Jan, 06:00.
    if (step_ >= kDayS || t.time() == QTime(0, 0)) return c.toString(t.date(), "ddd d MMM");
    return c.toString(t.time(), "HH:mm");
  }

private:
  double step_ = kHourS;
};

// One series of one log as a line of the chart. It holds which records are
// its (all of the log's, while no other series has any) and where it
// breaks, not their points: those are read from the log when the line is
// drawn, and only as many as its pixel columns need.
//
// Its points are those the line would hold if handed every reading: each
// reading at its time, and a NaN point half a second after the last reading
// before a break (an outage, or a new run), which ends the line there.
class THistoryLine : public QCPGraph {
public:
  THistoryLine(QCPAxis* keyAxis, QCPAxis* valueAxis, const THistoryLog* log, size_t series, int64_t gapMinutes)
      : QCPGraph(keyAxis, valueAxis),
        log_(log),
        temperature_(log->Series()[series].kind == THistorySeries::Temperature),
        gapMinutes_(gapMinutes) {}

  // The log's record i, the line's newest.
  void Append(size_t i) {
    if (n_ > 0) {
      const size_t last = Record(n_ - 1);
      if (log_->Minute(i) - log_->Minute(last) > gapMinutes_ || log_->Run(i) != log_->Run(last)) gaps_.push_back(n_);
    }
    if (dense_ && i != n_) {
      records_.resize(n_);
      for (size_t k = 0; k < n_; ++k) records_[k] = static_cast<uint32_t>(k);
      dense_ = false;
    }
    if (!dense_) records_.push_back(static_cast<uint32_t>(i));
    ++n_;
    TakeIntoBlock(n_ - 1);
  }

  // The log's records [a, b), all of this line and of one run, the line's
  // newest: as Append of each, in one go.
  void AppendRun(size_t a, size_t b) {
    if (a >= b) return;
    if (b - a == 1) return Append(a);
    if (n_ > 0) {
      const size_t last = Record(n_ - 1);
      if (log_->Minute(a) - log_->Minute(last) > gapMinutes_ || log_->Run(a) != log_->Run(last)) gaps_.push_back(n_);
    }
    for (size_t i = a + 1; i < b; ++i)
      if (log_->Minute(i) - log_->Minute(i - 1) > gapMinutes_) gaps_.push_back(n_ + (i - a));
    if (dense_ && a != n_) {
      records_.resize(n_);
      for (size_t k = 0; k < n_; ++k) records_[k] = static_cast<uint32_t>(k);
      dense_ = false;
    }
    if (!dense_)
      for (size_t i = a; i < b; ++i) records_.push_back(static_cast<uint32_t>(i));
    const size_t from = n_;
    n_ += b - a;
    TakeIntoBlocks(from, n_);
  }

  // Takes back the records from the log's record `first` on.
  void TruncateFrom(size_t first) {
    if (dense_) {
      n_ = std::min(n_, first);
    } else {
      n_ = static_cast<size_t>(std::lower_bound(records_.begin(), records_.begin() + ptrdiff_t(n_), first) -
                               records_.begin());
      records_.resize(n_);
    }
    while (!gaps_.empty() && gaps_.back() >= n_) gaps_.pop_back();
    const size_t whole = n_ / kBlock * kBlock;
    blockLow_.resize(whole / kBlock);
    blockHigh_.resize(whole / kBlock);
    for (size_t k = whole; k < n_; ++k) TakeIntoBlock(k);
  }

  // The points as they would be held, for a look from outside.
  QVector<QCPGraphData> AllPoints() const {
    QVector<QCPGraphData> out;
    Walk(0, Size(), [&](double key, double value) { out.push_back(QCPGraphData(key, value)); });
    return out;
  }

  QCPRange getKeyRange(bool& foundRange, QCP::SignDomain inSignDomain = QCP::sdBoth) const override {
    foundRange = false;
    QCPRange range;
    Walk(0, Size(), [&](double key, double) {
      if (!InDomain(key, inSignDomain)) return;
      range = foundRange ? QCPRange(std::min(range.lower, key), std::max(range.upper, key)) : QCPRange(key, key);
      foundRange = true;
    });
    return range;
  }

  // The readings' range, over the records whose keys lie in inKeyRange
  // when one is given, as a graph holding them gives it.
  QCPRange getValueRange(bool& foundRange, QCP::SignDomain inSignDomain = QCP::sdBoth,
                         const QCPRange& inKeyRange = QCPRange()) const override {
    // Breaks are NaN, and the readings are finite: those in the key range
    // are what a graph holding them all would find.
    size_t a = 0, b = n_;
    if (inKeyRange != QCPRange()) {
      a = FirstRecordNotBelow(inKeyRange.lower);
      b = FirstRecordAbove(inKeyRange.upper);
    }
    foundRange = false;
    if (a >= b) return QCPRange();
    if (inSignDomain == QCP::sdBoth) {
      double low = Value(a), high = low;
      LowHigh(a + 1, b, low, high);
      foundRange = true;
      return QCPRange(low, high);
    }
    bool haveLower = false, haveUpper = false;
    QCPRange range;
    for (size_t k = a; k < b; ++k) {
      const double v = Value(k);
      if (!InDomain(v, inSignDomain)) continue;
      if (v < range.lower || !haveLower) {
        range.lower = v;
        haveLower = true;
      }
      if (v > range.upper || !haveUpper) {
        range.upper = v;
        haveUpper = true;
      }
    }
    foundRange = haveLower && haveUpper;
    return range;
  }

protected:
  void draw(QCPPainter* painter) override {
    if (!mKeyAxis || !mValueAxis || mKeyAxis->range().size() <= 0 || n_ == 0) return;
    if (mLineStyle == lsNone && mScatterStyle.isNone()) return;
    const QVector<QCPGraphData> points = ColumnPoints();
    if (points.isEmpty()) return;
    QVector<QPointF> lines = dataToLines(points);
    painter->setBrush(mBrush);
    painter->setPen(Qt::NoPen);
    drawFill(painter, &lines);
    painter->setPen(mPen);
    painter->setBrush(Qt::NoBrush);
    drawLinePlot(painter, lines);
  }

private:
  static bool InDomain(double v, QCP::SignDomain d) {
    return d == QCP::sdBoth || (d == QCP::sdNegative && v < 0) || (d == QCP::sdPositive && v > 0);
  }
  size_t Record(size_t k) const { return dense_ ? k : records_[k]; }
  double Key(size_t k) const { return double(log_->Time(Record(k))); }
  // THistoryLog::Value's reckoning, with what the line's series is known.
  double Value(size_t k) const {
    static constexpr double kTenths[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const size_t r = Record(k);
    const double d = static_cast<double>(log_->Datum(r));
    if (const int decimals = log_->Decimals(r)) return d / kTenths[decimals & 15];
    return temperature_ ? d / 100.0 : d;
  }
  // Points, breaks included.
  size_t Size() const { return n_ + gaps_.size(); }
  // Breaks before record k and at it.
  // Breaks before the point p.
  size_t BreaksBeforePoint(size_t p) const {
    size_t lo = 0, hi = gaps_.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (gaps_[mid] + mid < p) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
  double KeyOfPoint(size_t p) const {
    const size_t j = BreaksBeforePoint(p);
    if (j < gaps_.size() && gaps_[j] + j == p) return Key(gaps_[j] - 1) + 0.5;
    return Key(p - j);
  }
  // The first point whose key is not below `key` (or is above it), found as
  // a binary search over the held points finds it, step for step: keys of
  // one line may stand still, and a break may fall after a reading of the
  // same second.
  size_t FirstPoint(double key, bool above) const {
    size_t first = 0, count = Size();
    while (count > 0) {
      const size_t half = count / 2, mid = first + half;
      const double k = KeyOfPoint(mid);
      if (above ? !(key < k) : k < key) {
        first = mid + 1;
        count -= half + 1;
      } else {
        count = half;
      }
    }
    return first;
  }
  // Calls f(key, value) for the points [from, to).
  template <class F>
  void Walk(size_t from, size_t to, F&& f) const {
    if (from >= to) return;
    // Breaks before the point `from`, and whether it is one.
    size_t j = BreaksBeforePoint(from);
    bool atBreak = j < gaps_.size() && gaps_[j] + j == from;
    size_t k = from - j;
    for (size_t p = from; p < to; ++p) {
      if (atBreak) {
        f(Key(k - 1) + 0.5, std::numeric_limits<double>::quiet_NaN());
        atBreak = false;
        ++j;
      } else {
        f(Key(k), Value(k));
        ++k;
        atBreak = j < gaps_.size() && gaps_[j] == k;
      }
    }
  }

  // What the line shows of its points now: those in view and one beyond
  // each side; where there are at least two to a pixel column on average,
  // per column the first, the lowest, the highest and (before a jump of more
  // than a column) the last, placed within the column, as QCustomPlot's
  // adaptive sampling keeps them.
  QVector<QCPGraphData> ColumnPoints() const {
    const QCPAxis* keyAxis = mKeyAxis.data();
    const QCPRange range = keyAxis->range();
    // The same view of the same points again (a repaint, an export of the
    // view): the same points.
    const TView view{range.lower, range.upper, keyAxis->axisRect()->rect(), n_, gaps_.size()};
    if (!(view == cachedView_)) {
      cached_ = ColumnPointsOf(range);
      cachedView_ = view;
    }
    return cached_;
  }

  QVector<QCPGraphData> ColumnPointsOf(const QCPRange& range) const {
    QVector<QCPGraphData> out;
    const QCPAxis* keyAxis = mKeyAxis.data();
    size_t from = FirstPoint(range.lower, false);
    if (from > 0) --from;
    size_t to = FirstPoint(range.upper, true);
    if (to < Size()) ++to;
    if (from >= to) return out;
    double firstKey = 0, lastKey = 0;
    Walk(from, from + 1, [&](double key, double) { firstKey = key; });
    Walk(to - 1, to, [&](double key, double) { lastKey = key; });
    int most = std::numeric_limits<int>::max();
    const double span = std::abs(keyAxis->coordToPixel(firstKey) - keyAxis->coordToPixel(lastKey));
    if (2 * span + 2 < static_cast<double>(std::numeric_limits<int>::max())) most = int(2 * span + 2);
    if (int(to - from) < most) {
      out.reserve(int(to - from));
      Walk(from, to, [&](double key, double value) { out.push_back(QCPGraphData(key, value)); });
      return out;
    }
    // A column starts where its first point's pixel does, whole; it holds
    // the points after that one up to the first whose key reaches the next
    // column, which starts the next.
    const int reversed = keyAxis->pixelOrientation() == -1 ? 1 : 0;
    auto columnStart = [&](double key) { return keyAxis->pixelToCoord(int(keyAxis->coordToPixel(key) + reversed)); };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    bool first = true;
    double width = 0, previousEnd = 0;
    for (size_t p = from; p < to;) {
      size_t k;
      const bool pBreak = IsBreak(p, k);
      const double pKey = pBreak ? Key(k - 1) + 0.5 : Key(k);
      const double start = columnStart(pKey);
      if (first) {
        first = false;
        previousEnd = start;
        width = std::abs(start - keyAxis->pixelToCoord(keyAxis->coordToPixel(start) + 1.0 * keyAxis->pixelOrientation()));
      }
      const size_t q = ColumnEnd(p, pBreak, k, start + width, to);
      const double firstValue = pBreak ? nan : Value(k);
      if (q - p >= 2) {
        // Lowest and highest as the sampling compares them: a break (NaN)
        // widens nothing, and one that comes first leaves both NaN.
        double low = firstValue, high = firstValue;
        if (!pBreak) LowHigh(k, RecordsBefore(q), low, high);
        size_t lk;
        const bool lastBreak = IsBreak(q - 1, lk);
        if (previousEnd < start - width) out.push_back(QCPGraphData(start + width * 0.2, firstValue));
        out.push_back(QCPGraphData(start + width * 0.25, low));
        out.push_back(QCPGraphData(start + width * 0.75, high));
        if (q < to && KeyOfPoint(q) > start + width * 2)
          out.push_back(QCPGraphData(start + width * 0.8, lastBreak ? nan : Value(lk)));
        previousEnd = lastBreak ? Key(lk - 1) + 0.5 : Key(lk);
      } else {
        out.push_back(QCPGraphData(pKey, firstValue));
        previousEnd = pKey;
      }
      p = q;
    }
    return out;
  }

  // Whether the point p is a break; k: the record it is, or that the break
  // comes before.
  bool IsBreak(size_t p, size_t& k) const {
    const size_t j = BreaksBeforePoint(p);
    if (j < gaps_.size() && gaps_[j] + j == p) {
      k = gaps_[j];
      return true;
    }
    k = p - j;
    return false;
  }
  size_t RecordsBefore(size_t p) const { return p - BreaksBeforePoint(p); }
  size_t PointOfRecord(size_t k) const {
    return k + static_cast<size_t>(std::upper_bound(gaps_.begin(), gaps_.end(), k) - gaps_.begin());
  }
  // The first record of [lo, hi) whose key is not below `key` (keys of a
  // line never fall), looked for in growing steps from lo: a column mostly
  // holds few.
  size_t FirstRecordFrom(size_t lo, size_t hi, double key) const {
    if (lo >= hi || !(Key(lo) < key)) return lo;
    size_t below = lo, step = 1;
    while (below + step < hi && Key(below + step) < key) {
      below += step;
      step *= 2;
    }
    size_t a = below + 1, b = std::min(below + step, hi);
    while (a < b) {
      const size_t mid = a + (b - a) / 2;
      if (Key(mid) < key) a = mid + 1;
      else b = mid;
    }
    return a;
  }
  // The end of the column that point p starts: the first point after it
  // whose key is not below `edge`, or `to`.
  size_t ColumnEnd(size_t p, bool pBreak, size_t k, double edge, size_t to) const {
    const size_t lastRecord = RecordsBefore(to);
    const size_t r = FirstRecordFrom(pBreak ? k : k + 1, lastRecord, edge);
    size_t q = r < lastRecord ? std::min(PointOfRecord(r), to) : to;
    // A break among them whose key (half a second after a reading) reaches it.
    for (size_t j = BreaksBeforePoint(p + 1); j < gaps_.size() && gaps_[j] + j < q; ++j)
      if (Key(gaps_[j] - 1) + 0.5 >= edge) return gaps_[j] + j;
    return q;
  }
  // Widens [low, high] by the readings of records [a, b).
  void LowHigh(size_t a, size_t b, double& low, double& high) const {
    auto take = [&](double v) {
      if (v < low) low = v;
      else if (v > high) high = v;
    };
    size_t i = a;
    for (; i < b && i % kBlock != 0; ++i) take(Value(i));
    for (; i + kBlock <= b; i += kBlock) {
      take(blockLow_[i / kBlock]);
      take(blockHigh_[i / kBlock]);
    }
    for (; i < b; ++i) take(Value(i));
  }
  void TakeIntoBlock(size_t k) {
    const double v = Value(k);
    if (k % kBlock == 0) {
      blockLow_.push_back(v);
      blockHigh_.push_back(v);
    } else {
      blockLow_.back() = std::min(blockLow_.back(), v);
      blockHigh_.back() = std::max(blockHigh_.back(), v);
    }
  }
  // TakeIntoBlock of each of [k, end), whole blocks at once. Where every
  // datum is a whole number of 32 bits, a block's lowest and highest
  // datums give its lowest and highest readings (dividing by a positive
  // number keeps the order): no reading of the year is worked out.
  void TakeIntoBlocks(size_t k, size_t end) {
    for (; k < end && k % kBlock != 0; ++k) TakeIntoBlock(k);
    const bool whole = dense_ && !log_->AnyWide() && !log_->AnyDecimals();
    for (; k + kBlock <= end; k += kBlock) {
      double low, high;
      if (whole) {
        int32_t lo = log_->Datum32(k), hi = lo;
        for (size_t q = k + 1; q < k + kBlock; ++q) {
          const int32_t d = log_->Datum32(q);
          lo = std::min(lo, d);
          hi = std::max(hi, d);
        }
        low = temperature_ ? double(lo) / 100.0 : double(lo);
        high = temperature_ ? double(hi) / 100.0 : double(hi);
      } else {
        low = high = Value(k);
        for (size_t q = k + 1; q < k + kBlock; ++q) {
          const double v = Value(q);
          low = std::min(low, v);
          high = std::max(high, v);
        }
      }
      blockLow_.push_back(low);
      blockHigh_.push_back(high);
    }
    for (; k < end; ++k) TakeIntoBlock(k);
  }
  size_t FirstRecordNotBelow(double key) const { return FirstRecordFrom(0, n_, key); }
  size_t FirstRecordAbove(double key) const {
    size_t a = 0, b = n_;
    while (a < b) {
      const size_t mid = a + (b - a) / 2;
      if (Key(mid) <= key) a = mid + 1;
      else b = mid;
    }
    return a;
  }

  // The lowest and highest reading of each run of kBlock records.
  static constexpr size_t kBlock = 64;
  std::vector<double> blockLow_, blockHigh_;
  const THistoryLog* log_;
  bool temperature_;
  int64_t gapMinutes_;
  bool dense_ = true;  // the line's records are the log's 0 .. n_-1
  size_t n_ = 0;
  std::vector<uint32_t> records_;
  std::vector<size_t> gaps_;  // the records a break comes before, by their place in the line
  struct TView {
    double lower = 0, upper = -1;
    QRect area;
    size_t records = 0, breaks = 0;
    bool operator==(const TView&) const = default;
  };
  mutable TView cachedView_;
  mutable QVector<QCPGraphData> cached_;
};

// The strip chart's time bars behind the lines: magenta at each midnight,
// grey at 06:00, 12:00 and 18:00, each shown only while they stand apart
// enough to be told from each other; and a dashed marker with its number
// where each run of Tavlo began (with its device's name, when there are
// several).
class THistoryTimeLines : public QCPLayerable {
public:
  THistoryTimeLines(QCustomPlot* plot) : QCPLayerable(plot, "grid") {}
  void SetLogs(std::vector<THistorySource> logs) { logs_ = std::move(logs); }

protected:
  void applyDefaultAntialiasingHint(QCPPainter* painter) const override { painter->setAntialiasing(false); }
  QRect clipRect() const override { return mParentPlot->axisRect()->rect(); }

  void draw(QCPPainter* painter) override {
    QCPAxis* x = mParentPlot->xAxis;
    const QRect area = mParentPlot->axisRect()->rect();
    const QCPRange range = x->range();
    if (range.size() <= 0 || area.width() <= 0) return;
    const double pxPerS = area.width() / range.size();
    auto bars = [&](double every, double skipEvery, QRgb colour) {
      if (every * pxPerS < 6) return;
      painter->setPen(QPen(QColor(colour), 0));
      for (double t = std::ceil(range.lower / every) * every; t <= range.upper; t += every) {
        if (skipEvery > 0 && std::fmod(t, skipEvery) == 0) continue;
        const int px = static_cast<int>(std::lround(x->coordToPixel(t)));
        painter->drawLine(QLineF(px, area.top(), px, area.bottom()));
      }
    };
    bars(6 * kHourS, kDayS, THistoryPlot::kSixHourLine);
    bars(kDayS, 0, THistoryPlot::kDayLine);
    QPen runPen(QColor(THistoryPlot::kRunStart), 0, Qt::DashLine);
    painter->setPen(runPen);
    for (const THistorySource& s : logs_) {
      const QString who = logs_.size() > 1 ? ShownText(s.device) + " " : QString();
      for (const THistoryRun& run : s.log->Runs()) {
        if (run.number == 0 || run.firstMinute == KNoMinute) continue;
        const double t = THistoryPlot::KeyOfMinute(run.firstMinute);
        if (t < range.lower || t > range.upper) continue;
        const int px = static_cast<int>(std::lround(x->coordToPixel(t)));
        painter->drawLine(QLineF(px, area.top(), px, area.bottom()));
        painter->drawText(QPointF(px + 3, area.top() + 12), QString("%1run %2").arg(who).arg(run.number));
      }
    }
  }

private:
  std::vector<THistorySource> logs_;
};

THistoryPlot::THistoryPlot(QWidget* parent) : QCustomPlot(parent) {
  setLocale(QLocale::c());
  xAxis->setTicker(QSharedPointer<QCPAxisTicker>(new THistoryTimeTicker));
  xAxis->grid()->setVisible(false);
  yAxis->setLabel(QString::fromUtf8("\u00B0C"));
  yAxis2->setLabel("datum as logged");
  yAxis2->setVisible(false);
  // Room for the labels of the first and last ticks when a side has no axis.
  axisRect()->setMinimumMargins(QMargins(36, 15, 36, 15));
  axisRect()->setRangeDrag(Qt::Horizontal);
  axisRect()->setRangeZoom(Qt::Horizontal);
  setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
  setFocusPolicy(Qt::StrongFocus);
  timeLines_ = new THistoryTimeLines(this);
  connect(xAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this, [this] { FitValues(); });
  setMouseTracking(true);
}

void THistoryPlot::Redraw() {
  // A chart nobody sees (an export) is drawn once, into its file; one
  // waiting to be shown is drawn when the event loop comes round.
  replot(isVisible() ? rpRefreshHint : rpQueuedReplot);
}

void THistoryPlot::ShowLog(const THistoryLog* log) {
  std::vector<THistorySource> logs;
  if (log) logs.push_back({std::string(), log});
  ShowLogs(logs);
}

void THistoryPlot::ShowLogs(const std::vector<THistorySource>& logs) {
  shown_.clear();
  for (const THistorySource& s : logs) shown_.push_back(TShown{s.device, s.log, 0, 0, 5, {}});
  timeLines_->SetLogs(logs);
  Rebuild();
  ShowAll();
}

namespace {

// Header texts are UTF-8 when the settings file was, else Latin-1.
QString HeaderText(const std::string& bytes) { return ShownText(bytes); }

const QString kDegreesC = QString::fromUtf8("\u00B0C");

}  // namespace

// Temperatures and named series in degrees Celsius share the left axis; raw datums and series
// without a unit share yAxis2. Any other unit gets its own axis on the right when first met, and
// unitAxes_ hands the same axis to later series with that unit.
QCPAxis* THistoryPlot::AxisFor(const THistorySeries& series) {
  if (series.kind == THistorySeries::Temperature) return yAxis;
  const QString unit = HeaderText(series.unit).trimmed();
  if (series.kind == THistorySeries::Datum || unit.isEmpty()) return yAxis2;
  if (unit == kDegreesC || unit == "C") return yAxis;
  for (const auto& [u, axis] : unitAxes_)
    if (u == unit) return axis;
  QCPAxis* axis = axisRect()->addAxis(QCPAxis::atRight);
  axis->setLabel(unit);
  axis->grid()->setVisible(false);
  unitAxes_.emplace_back(unit, axis);
  return axis;
}

THistoryLine* THistoryPlot::LineFor(TShown& shown, size_t slot) {
  if (shown.lines.size() <= slot) shown.lines.resize(slot + 1, nullptr);
  if (!shown.lines[slot]) {
    static constexpr QRgb palette[] = {0x2E7D32, 0x1F5FBF, 0xD35400, 0x8E44AD,
                                       0xC0392B, 0x16A085, 0x7F6000, 0x34495E};
    const THistorySeries& series = shown.log->Series()[slot];
    QCPAxis* axis = AxisFor(series);
    auto* g = new THistoryLine(xAxis, axis, shown.log, slot, shown.gapMinutes);
    // One log: a colour per channel. Several: a colour per line, so that
    // channel 1 of two devices can be told apart.
    const size_t colour = shown_.size() == 1 ? size_t(series.channel) : size_t(graphCount() - 1);
    g->setPen(QPen(QColor(palette[colour % 8]), 1));
    QString name;
    if (series.kind == THistorySeries::Named) {
      const QString unit = HeaderText(series.unit).trimmed();
      name = HeaderText(series.name) + (unit.isEmpty() ? QString() : ", " + unit);
    } else {
      name = QString("channel %1%2")
                 .arg(series.channel)
                 .arg(series.kind == THistorySeries::Temperature ? ", " + kDegreesC : QString(", datum"));
    }
    g->setName(shown_.size() > 1 ? HeaderText(shown.device) + ": " + name : name);
    g->setAdaptiveSampling(true);
    shown.lines[slot] = g;
    // An axis with nothing on it is not shown.
    bool anyOnLeft = false;
    for (int k = 0; k < graphCount(); ++k) anyOnLeft = anyOnLeft || graph(k)->valueAxis() == yAxis;
    yAxis->setVisible(anyOnLeft);
    axis->setVisible(true);
    legend->setVisible(graphCount() > 1);
  }
  return shown.lines[slot];
}

void THistoryPlot::Rebuild() {
  clearGraphs();
  for (TShown& s : shown_) s.lines.clear();
  for (const auto& [unit, axis] : unitAxes_) axisRect()->removeAxis(axis);
  unitAxes_.clear();
  yAxis->setVisible(true);
  yAxis2->setVisible(false);
  for (TShown& shown : shown_) {
    shown.taken = 0;
    const THistoryLog& log = *shown.log;
    // An outage is a pause of more than a few of the usual steps between
    // readings of a channel, and at least five minutes (a stamp has minutes
    // only, so readings a few seconds apart step by 0 or 1 minute).
    std::array<uint32_t, 1441> histogram{};
    std::array<int64_t, 32> last;
    last.fill(KNoMinute);
    uint64_t steps = 0;
    for (size_t i = 0; i < log.Count(); ++i) {
      int64_t& prev = last[static_cast<size_t>(log.Channel(i)) % last.size()];
      const int64_t minute = log.Minute(i);
      if (prev != KNoMinute) {
        ++histogram[static_cast<size_t>(std::min<int64_t>(minute - prev, 1440))];
        ++steps;
      }
      prev = minute;
    }
    int64_t median = 0;
    for (uint64_t seen = 0; median < 1440 && (seen += histogram[static_cast<size_t>(median)]) * 2 < steps;) ++median;
    shown.gapMinutes = std::max<int64_t>(5, 4 * median);
    AppendFrom(shown, 0);
  }
}

void THistoryPlot::TakeNewRecords(size_t which, size_t firstMoved) {
  if (which >= shown_.size()) return;
  TShown& shown = shown_[which];
  const THistoryLog& log = *shown.log;
  // Records that arrived out of time order went in among those already drawn.
  if (log.Count() < shown.taken || (shown.taken > 0 && log.Line(shown.taken - 1) != shown.lastTakenLine)) {
    Rebuild();
  } else if (firstMoved < shown.taken) {
    RedoFrom(shown, firstMoved);
  } else {
    AppendFrom(shown, shown.taken);
  }
  Redraw();
}

void THistoryPlot::RedoFrom(TShown& shown, size_t first) {
  // Whole minutes are drawn anew: those before the minute came from the
  // records before it, in each line.
  first = shown.log->LowerBound(shown.log->Minute(first));
  for (THistoryLine* line : shown.lines)
    if (line) line->TruncateFrom(first);
  AppendFrom(shown, first);
}

void THistoryPlot::AppendFrom(TShown& shown, size_t first) {
  const THistoryLog& log = *shown.log;
  const size_t n = log.Count();
  if (first >= n) return;
  // The records of one run and channel go to one line together.
  for (size_t i = first; i < n;) {
    const uint32_t runChannel = log.RunChannel(i);
    size_t j = i + 1;
    while (j < n && log.RunChannel(j) == runChannel) ++j;
    const size_t slot = log.SeriesOf(i);
    THistoryLine* line = slot < shown.lines.size() ? shown.lines[slot] : nullptr;
    if (!line) line = LineFor(shown, slot);
    line->AppendRun(i, j);
    i = j;
  }
  shown.taken = n;
  shown.lastTakenLine = log.Line(n - 1);
  FitValues();
}

QVector<QCPGraphData> THistoryPlot::LinePoints(int g) const {
  const auto* line = dynamic_cast<const THistoryLine*>(graph(g));
  return line ? line->AllPoints() : QVector<QCPGraphData>();
}

// Sets each vertical axis to the joint span of its graphs within the visible time. An axis with no
// values in view keeps its range. It does not replot; that is left to the caller.
void THistoryPlot::FitValues() {
  const QCPRange keys = xAxis->range();
  for (QCPAxis* axis : axisRect()->axes(QCPAxis::atLeft | QCPAxis::atRight)) {
    bool any = false;
    QCPRange all;
    for (int g = 0; g < graphCount(); ++g) {
      if (graph(g)->valueAxis() != axis) continue;
      bool found = false;
      const QCPRange r = graph(g)->getValueRange(found, QCP::sdBoth, keys);
      if (!found) continue;
      all = any ? QCPRange(std::min(all.lower, r.lower), std::max(all.upper, r.upper)) : r;
      any = true;
    }
    if (!any) continue;
    // Five percent on each side, but at least 0.5, so a flat line does not get an empty range: 20
    // to 40 shows as 19 to 41, and a constant 20 as 19.5 to 20.5.
    const double margin = std::max(all.size() * 0.05, 0.5);
    axis->setRange(all.lower - margin, all.upper + margin);
  }
}

bool THistoryPlot::AnyRecord() const {
  for (const TShown& s : shown_)
    if (s.log->Count() > 0) return true;
  return false;
}

int64_t THistoryPlot::FirstMinute() const {
  int64_t m = INT64_MAX;
  for (const TShown& s : shown_)
    if (s.log->Count() > 0) m = std::min(m, s.log->Minute(0));
  return m;
}

int64_t THistoryPlot::LastMinute() const {
  int64_t m = INT64_MIN;
  for (const TShown& s : shown_)
    if (s.log->Count() > 0) m = std::max(m, s.log->Minute(s.log->Count() - 1));
  return m;
}

void THistoryPlot::ShowAll() {
  if (!AnyRecord()) {
    const QDateTime now = QDateTime::currentDateTime();
    const QDate d = now.date();
    const int64_t m = WallMinute(d.year(), d.month(), d.day(), now.time().hour(), now.time().minute());
    ShowMinutes(m - 24 * 60, m);
    return;
  }
  ShowMinutes(FirstMinute(), LastMinute() + 1);
}

void THistoryPlot::ShowLast(int hours) {
  const int64_t end = AnyRecord() ? LastMinute() + 1 : ViewTo();
  ShowMinutes(end - hours * 60, end);
}

void THistoryPlot::ShowMinutes(int64_t from, int64_t to) {
  if (to <= from) to = from + 1;
  xAxis->setRange(KeyOfMinute(from), KeyOfMinute(to));
  Redraw();
}

// Rounds outwards, together with ViewTo, so the minutes cover the whole view: keys 90 to 150 give
// minutes 1 to 3.
int64_t THistoryPlot::ViewFrom() const { return static_cast<int64_t>(std::floor(xAxis->range().lower / 60)); }
int64_t THistoryPlot::ViewTo() const { return static_cast<int64_t>(std::ceil(xAxis->range().upper / 60)); }

THistoryPlot::THit THistoryPlot::NearestRecord(const QPointF& pos) const {
  THit best;
  if (!axisRect()->rect().contains(pos.toPoint())) return best;
  const double key = xAxis->pixelToCoord(pos.x());
  const int64_t m = static_cast<int64_t>(std::floor(key / 60));
  double bestDistance = 0;
  for (size_t n = 0; n < shown_.size(); ++n) {
    const THistoryLog& log = *shown_[n].log;
    if (log.Count() == 0) continue;
    // The records of the minutes around it, or the nearest minute that has any.
    size_t lo = log.LowerBound(m - 1), hi = log.UpperBound(m + 1);
    if (lo == hi) {
      if (lo == log.Count()) --lo;
      else if (lo > 0 && key - double(log.Time(lo - 1)) <= double(log.Time(lo)) - key) --lo;
      lo = log.LowerBound(log.Minute(lo));
      hi = log.UpperBound(log.Minute(lo));
    }
    size_t nearest = lo;
    for (size_t i = lo; i < hi; ++i)
      if (std::abs(double(log.Time(i)) - key) < std::abs(double(log.Time(nearest)) - key)) nearest = i;
    const double distance = std::abs(double(log.Time(nearest)) - key);
    if (best.log < 0 || distance < bestDistance) {
      best = THit{static_cast<int>(n), static_cast<int64_t>(nearest)};
      bestDistance = distance;
    }
  }
  return best;
}

QString THistoryPlot::DescribeRecord(const THit& hit) const {
  if (hit.log < 0 || size_t(hit.log) >= shown_.size()) return QString();
  const THistoryLog& log = *shown_[size_t(hit.log)].log;
  if (hit.record < 0 || static_cast<size_t>(hit.record) >= log.Count()) return QString();
  const size_t r = static_cast<size_t>(hit.record);
  QString text = QString::fromStdString(log.RecordText(r)) + QString("   line %1").arg(log.Line(r)) + "   at " +
                 QString::fromStdString(WallMinuteIso(log.Minute(r), log.Second(r))).replace('T', ' ');
  const THistorySeries& series = log.Series()[log.SeriesOf(r)];
  if (series.kind == THistorySeries::Named)
    text += "   " + HeaderText(series.name) + " " + QString::fromStdString(log.DatumText(r)) + " " +
            HeaderText(series.unit);
  else if (series.kind == THistorySeries::Temperature)
    text += QString::fromUtf8("   %1 \u00B0C").arg(log.Value(r), 0, 'f', 2);
  text += QString("   run %1").arg(log.Run(r));
  return shown_.size() > 1 ? HeaderText(shown_[size_t(hit.log)].device) + ": " + text : text;
}

void THistoryPlot::mouseMoveEvent(QMouseEvent* event) {
  QCustomPlot::mouseMoveEvent(event);
  const THit hit = NearestRecord(event->position());
  if (!(hit == hovered_)) {
    hovered_ = hit;
    emit hoverChanged(DescribeRecord(hit));
  }
}

void THistoryPlot::keyPressEvent(QKeyEvent* event) {
  const QCPRange range = xAxis->range();
  switch (event->key()) {
    case Qt::Key_Left:
      xAxis->moveRange(-range.size() / 10);
      break;
    case Qt::Key_Right:
      xAxis->moveRange(range.size() / 10);
      break;
    case Qt::Key_Plus:
    case Qt::Key_Equal:  // + without its shift
      xAxis->scaleRange(0.85, range.center());
      break;
    case Qt::Key_Minus:
      xAxis->scaleRange(1 / 0.85, range.center());
      break;
    default:
      QCustomPlot::keyPressEvent(event);
      return;
  }
  Redraw();
}

void THistoryPlot::leaveEvent(QEvent* event) {
  QCustomPlot::leaveEvent(event);
  if (hovered_.log != -1) {
    hovered_ = THit{};
    emit hoverChanged(QString());
  }
}

namespace {

// The picture as a PNG in memory: RGB, 8 bits, the resolution Qt's writer
// gives it, each row filtered by "Up" (its difference from the row above)
// and packed at zlib's fastest level. Qt's writer leaves libpng to try all
// five filters on every row and keep the best, a tenth of the work of the
// year's PNG; "Up" alone gives a chart's rows (a line crossing a plain
// ground) a file about as large (within 2 %). Returns false when libpng
// could not make it.
bool EncodePng(const QImage& picture, std::string& out) {
  const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
  if (rgb.isNull()) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // libpng's errors come back here (longjmp): nothing between with a destructor.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), length);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, static_cast<png_uint_32>(rgb.width()), static_cast<png_uint_32>(rgb.height()), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (rgb.dotsPerMeterX() > 0 && rgb.dotsPerMeterY() > 0)
    png_set_pHYs(png, info, static_cast<png_uint_32>(rgb.dotsPerMeterX()), static_cast<png_uint_32>(rgb.dotsPerMeterY()),
                 PNG_RESOLUTION_METER);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (int y = 0; y < rgb.height(); ++y) png_write_row(png, rgb.constScanLine(y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string WriteHistoryPng(QCustomPlot& plot, const std::string& path, int width, int height) {
  // Encoded in memory first: the file is then written by our own calls,
  // which give the system's reason when they fail.
  const QPixmap pixmap = plot.toPixmap(width, height);
  std::string bytes;
  if (pixmap.isNull() || !EncodePng(pixmap.toImage(), bytes)) return "cannot draw the PNG";
  THistoryOutput file;
  std::string why = file.Begin(path);
  if (why.empty()) why = file.Write(bytes);
  if (why.empty()) why = file.Commit();
  return why;
}

}  // namespace tavlo
