/*
 * Draws a temperature log as a strip chart over time and saves a plot as PNG. Keys on the time
 * axis are wall-clock seconds handled as if they were UTC. Rebuild, RedoFrom and AppendFrom turn
 * records into graph points, and share tails_, which holds for each series its graph, its point
 * array and the minute and run of its last record. A change of the time range triggers FitValues,
 * which scales the value axes to what is in view. The mouse handlers look up the record nearest
 * the pointer and emit its description when it changes.
 */
#include "history/HistoryPlot.h"
#include "platform/ShownText.h"

#include <QBuffer>
#include <QImageWriter>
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

// A graph's points, written in place: a year of readings is too much to
// build elsewhere first and copy in.
class THistoryGraphData : public QCPGraphDataContainer {
public:
  // Writing here goes past the container's own sorting, which its lookups by key rely on, so
  // points have to be appended in key order.
  QVector<QCPGraphData>& Points() { return mData; }
};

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

// The strip chart's time bars behind the lines: magenta at each midnight,
// grey at 06:00, 12:00 and 18:00, each shown only while they stand apart
// enough to be told from each other; and a dashed marker with its number
// where each run of Tavlo began.
class THistoryTimeLines : public QCPLayerable {
public:
  THistoryTimeLines(QCustomPlot* plot) : QCPLayerable(plot, "grid") {}
  void SetLog(const THistoryLog* log) { log_ = log; }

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
      // Bars less than 6 pixels apart are left out. On a plot 800 pixels wide, 100 days leave 8
      // pixels a day, so midnights are drawn but the 2-pixel six-hour bars are not.
      if (every * pxPerS < 6) return;
      painter->setPen(QPen(QColor(colour), 0));
      for (double t = std::ceil(range.lower / every) * every; t <= range.upper; t += every) {
        // The six-hour pass leaves midnights to the day pass, so no grey line lies under a magenta
        // one. Both t and skipEvery are whole seconds, so the remainder is exact.
        if (skipEvery > 0 && std::fmod(t, skipEvery) == 0) continue;
        // Whole pixels, with antialiasing off, keep each bar a sharp line of even width.
        const int px = static_cast<int>(std::lround(x->coordToPixel(t)));
        painter->drawLine(QLineF(px, area.top(), px, area.bottom()));
      }
    };
    bars(6 * kHourS, kDayS, THistoryPlot::kSixHourLine);
    bars(kDayS, 0, THistoryPlot::kDayLine);
    if (!log_) return;
    QPen runPen(QColor(THistoryPlot::kRunStart), 0, Qt::DashLine);
    painter->setPen(runPen);
    for (const THistoryRun& run : log_->Runs()) {
      // Run number 0 and a run without a first minute get no marker.
      if (run.number == 0 || run.firstMinute == KNoMinute) continue;
      const double t = THistoryPlot::KeyOfMinute(run.firstMinute);
      if (t < range.lower || t > range.upper) continue;
      const int px = static_cast<int>(std::lround(x->coordToPixel(t)));
      painter->drawLine(QLineF(px, area.top(), px, area.bottom()));
      painter->drawText(QPointF(px + 3, area.top() + 12), QString("run %1").arg(run.number));
    }
  }

private:
  const THistoryLog* log_ = nullptr;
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
  // Dragging and zooming are horizontal only, because FitValues sets the vertical ranges and would
  // undo a vertical move.
  axisRect()->setRangeDrag(Qt::Horizontal);
  axisRect()->setRangeZoom(Qt::Horizontal);
  setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
  setFocusPolicy(Qt::StrongFocus);
  lines_ = new THistoryTimeLines(this);
  // Dragging, zooming, the keys and ShowMinutes all change this range, so none of them has to fit
  // the values itself. FitValues changes value axes only and so does not set this off again.
  connect(xAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this, [this] { FitValues(); });
  // Without tracking, Qt sends move events only while a button is held, and hovering would report
  // nothing.
  setMouseTracking(true);
}

// The log is kept by pointer here and in lines_, so it must stay alive until another log or null
// is shown. The graphs are built before ShowAll, so that its replot has points to draw.
void THistoryPlot::ShowLog(const THistoryLog* log) {
  log_ = log;
  lines_->SetLog(log);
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

// Returns the graph of the series at index slot in the log, making it on first use. Slots may be
// met in any order, so tails_ grows to fit and the slots between hold a null graph until their
// turn.
QCPGraph* THistoryPlot::GraphFor(size_t slot) {
  if (tails_.size() <= slot) tails_.resize(slot + 1, Tail{nullptr, nullptr, 0, 0});
  if (!tails_[slot].graph) {
    static constexpr QRgb palette[] = {0x2E7D32, 0x1F5FBF, 0xD35400, 0x8E44AD,
                                       0xC0392B, 0x16A085, 0x7F6000, 0x34495E};
    const THistorySeries& series = log_->Series()[slot];
    QCPAxis* axis = AxisFor(series);
    QCPGraph* g = addGraph(xAxis, axis);
    // The colour follows the channel, not the series, and repeats after eight: channels 1 and 9
    // look the same.
    g->setPen(QPen(QColor(palette[series.channel % 8]), 1));
    if (series.kind == THistorySeries::Named) {
      const QString unit = HeaderText(series.unit).trimmed();
      g->setName(HeaderText(series.name) + (unit.isEmpty() ? QString() : ", " + unit));
    } else {
      g->setName(QString("channel %1%2")
                     .arg(series.channel)
                     .arg(series.kind == THistorySeries::Temperature ? ", " + kDegreesC : QString(", datum")));
    }
    g->setAdaptiveSampling(true);
    auto data = QSharedPointer<THistoryGraphData>::create();
    g->setData(data.staticCast<QCPGraphDataContainer>());
    // The graph shares this container, so the pointer to its points is good only while the graph
    // keeps it. Run -1 marks a graph with no point before it to break from.
    tails_[slot] = Tail{g, &data->Points(), KNoMinute, -1};
    // An axis with nothing on it is not shown.
    bool anyOnLeft = false;
    for (int k = 0; k < graphCount(); ++k) anyOnLeft = anyOnLeft || graph(k)->valueAxis() == yAxis;
    yAxis->setVisible(anyOnLeft);
    axis->setVisible(true);
    legend->setVisible(graphCount() > 1);
  }
  return tails_[slot].graph;
}

void THistoryPlot::Rebuild() {
  // Graphs go before the axes they are drawn against, and tails_ goes with them because it points
  // into their data.
  clearGraphs();
  tails_.clear();
  for (const auto& [unit, axis] : unitAxes_) axisRect()->removeAxis(axis);
  unitAxes_.clear();
  yAxis->setVisible(true);
  yAxis2->setVisible(false);
  taken_ = 0;
  if (!log_) return;
  // An outage is a pause of more than a few of the usual steps between
  // readings of a channel, and at least five minutes (a stamp has minutes
  // only, so readings a few seconds apart step by 0 or 1 minute).
  std::array<uint32_t, 1441> histogram{};
  std::array<int64_t, 32> last;
  last.fill(KNoMinute);
  uint64_t steps = 0;
  for (size_t i = 0; i < log_->Count(); ++i) {
    // The channel is the index into last, so it must be from 0 to 31.
    int64_t& prev = last[static_cast<size_t>(log_->Channel(i))];
    const int64_t minute = log_->Minute(i);
    if (prev != KNoMinute) {
      // Steps of a day or more share the last slot, 1440. The difference is not negative as long
      // as the log is in time order.
      ++histogram[static_cast<size_t>(std::min<int64_t>(minute - prev, 1440))];
      ++steps;
    }
    prev = minute;
  }
  int64_t median = 0;
  // Stops at the first step length that, with the shorter ones, covers half of all steps. With 6
  // steps of 1 minute and 4 of 60 it stops at 1, so the gap is the minimum of 5; a median of 10
  // gives 40. Without steps it stays 0.
  for (uint64_t seen = 0; median < 1440 && (seen += histogram[static_cast<size_t>(median)]) * 2 < steps;) ++median;
  gapMinutes_ = std::max<int64_t>(5, 4 * median);
  AppendFrom(0);
}

void THistoryPlot::TakeNewRecords(size_t firstMoved) {
  if (!log_) return;
  // Records that arrived out of time order went in among those already drawn.
  if (log_->Count() < taken_ || (taken_ > 0 && log_->Line(taken_ - 1) != lastTakenLine_)) {
    Rebuild();
  } else if (firstMoved < taken_) {
    RedoFrom(firstMoved);
  } else {
    AppendFrom(taken_);
  }
  replot();
}

void THistoryPlot::RedoFrom(size_t first) {
  // The points of whole minutes go: those before the minute came from the
  // records before it, in each graph.
  first = log_->LowerBound(log_->Minute(first));
  const double cut = KeyOfMinute(log_->Minute(first));
  for (size_t slot = 0; slot < tails_.size(); ++slot) {
    Tail& tail = tails_[slot];
    if (!tail.graph) continue;
    QVector<QCPGraphData>& p = *tail.points;
    // Break points at the end are dropped too. Their key is just after the previous record and may
    // lie before the cut; AppendFrom puts in a new one if the pause still calls for it.
    qsizetype keep = p.size();
    while (keep > 0 && (p[keep - 1].key >= cut || std::isnan(p[keep - 1].value))) --keep;
    if (keep == p.size()) continue;
    p.resize(keep);
    // Forgets the removed record. If no point is left, run -1 stays and the next point starts the
    // line without a break.
    tail.minute = KNoMinute;
    tail.run = -1;
    if (keep == 0) continue;
    // The last record that stays, for its run.
    for (size_t i = first; i-- > 0;)
      if (log_->SeriesOf(i) == slot) {
        tail.minute = log_->Minute(i);
        tail.run = log_->Run(i);
        break;
      }
  }
  AppendFrom(first);
}

// Adds the records from first to the end of the log, each to the graph of its series, and notes
// how far the drawing has come for TakeNewRecords.
void THistoryPlot::AppendFrom(size_t first) {
  const size_t n = log_->Count();
  if (first >= n) return;
  for (size_t i = first; i < n; ++i) {
    const size_t slot = log_->SeriesOf(i);
    if (slot >= tails_.size() || !tails_[slot].graph) GraphFor(slot);
    // Taken after GraphFor, which may resize tails_ and leave an earlier reference dangling.
    Tail& tail = tails_[slot];
    QVector<QCPGraphData>& p = *tail.points;
    // On a full pass the remaining record count is the most one graph can receive, breaks aside,
    // so its array seldom has to move while it grows.
    if (p.isEmpty() && first == 0) p.reserve(static_cast<qsizetype>(n - i + 64));
    const int64_t minute = log_->Minute(i);
    const int run = log_->Run(i);
    // A point that is not a number makes QCustomPlot break the line. With a gap of 40 minutes, a
    // pause of 40 is still joined and one of 41 is not; a change of run breaks the line however
    // short the pause. A run of 0 or more also means there is a last point for p.back().
    if (tail.run >= 0 && (minute - tail.minute > gapMinutes_ || run != tail.run))
      p.push_back(QCPGraphData(p.back().key + 0.5, std::numeric_limits<double>::quiet_NaN()));
    p.push_back(QCPGraphData(double(log_->Time(i)), log_->Value(i)));
    tail.minute = minute;
    tail.run = run;
  }
  taken_ = n;
  lastTakenLine_ = log_->Line(n - 1);
  FitValues();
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

void THistoryPlot::ShowAll() {
  // With nothing to show, the view is the last 24 hours by the local clock.
  if (!log_ || log_->Count() == 0) {
    const QDateTime now = QDateTime::currentDateTime();
    const QDate d = now.date();
    const int64_t m = WallMinute(d.year(), d.month(), d.day(), now.time().hour(), now.time().minute());
    ShowMinutes(m - 24 * 60, m);
    return;
  }
  // One minute past the last record's minute, so that readings late in that minute are inside the
  // view.
  ShowMinutes(log_->Minute(0), log_->Minute(log_->Count() - 1) + 1);
}

void THistoryPlot::ShowLast(int hours) {
  // Counts back from the last record, not from the present time; without records the right edge of
  // the view stays where it is.
  const int64_t end = (log_ && log_->Count() > 0) ? log_->Minute(log_->Count() - 1) + 1 : ViewTo();
  ShowMinutes(end - hours * 60, end);
}

void THistoryPlot::ShowMinutes(int64_t from, int64_t to) {
  // An empty or reversed span becomes one minute, as an axis needs a range with some width.
  if (to <= from) to = from + 1;
  xAxis->setRange(KeyOfMinute(from), KeyOfMinute(to));
  replot();
}

// Rounds outwards, together with ViewTo, so the minutes cover the whole view: keys 90 to 150 give
// minutes 1 to 3.
int64_t THistoryPlot::ViewFrom() const { return static_cast<int64_t>(std::floor(xAxis->range().lower / 60)); }
int64_t THistoryPlot::ViewTo() const { return static_cast<int64_t>(std::ceil(xAxis->range().upper / 60)); }

// Returns a record's index, or -1 when the log is empty or the pointer is outside the plot area.
int64_t THistoryPlot::NearestRecord(const QPointF& pos) const {
  if (!log_ || log_->Count() == 0 || !axisRect()->rect().contains(pos.toPoint())) return -1;
  const double key = xAxis->pixelToCoord(pos.x());
  const int64_t m = static_cast<int64_t>(std::floor(key / 60));
  // The records of the minutes around it, or the nearest minute that has any.
  size_t lo = log_->LowerBound(m - 1), hi = log_->UpperBound(m + 1);
  // No record near the pointer: lo is then the first one after it, or the count when there is
  // none. The closer neighbour wins, the earlier one on a tie, and the search widens to that
  // neighbour's whole minute.
  if (lo == hi) {
    if (lo == log_->Count()) --lo;
    else if (lo > 0 && key - double(log_->Time(lo - 1)) <= double(log_->Time(lo)) - key) --lo;
    lo = log_->LowerBound(log_->Minute(lo));
    hi = log_->UpperBound(log_->Minute(lo));
  }
  size_t best = lo;
  for (size_t i = lo; i < hi; ++i)
    if (std::abs(double(log_->Time(i)) - key) < std::abs(double(log_->Time(best)) - key)) best = i;
  return static_cast<int64_t>(best);
}

QString THistoryPlot::DescribeRecord(int64_t i) const {
  // The -1 from NearestRecord ends here as an empty text, which is how hoverChanged reports that
  // nothing is under the pointer.
  if (!log_ || i < 0 || static_cast<size_t>(i) >= log_->Count()) return QString();
  const size_t r = static_cast<size_t>(i);
  QString text = QString::fromStdString(log_->RecordText(r)) + QString("   line %1").arg(log_->Line(r)) + "   at " +
                 QString::fromStdString(WallMinuteIso(log_->Minute(r), log_->Second(r))).replace('T', ' ');
  const THistorySeries& series = log_->Series()[log_->SeriesOf(r)];
  // A named series shows its name, datum and unit, and a temperature shows two decimals; a plain
  // datum adds nothing to the record's own text.
  if (series.kind == THistorySeries::Named)
    text += "   " + HeaderText(series.name) + " " + QString::fromStdString(log_->DatumText(r)) + " " +
            HeaderText(series.unit);
  else if (series.kind == THistorySeries::Temperature)
    text += QString::fromUtf8("   %1 \u00B0C").arg(log_->Value(r), 0, 'f', 2);
  return text + QString("   run %1").arg(log_->Run(r));
}

void THistoryPlot::mouseMoveEvent(QMouseEvent* event) {
  QCustomPlot::mouseMoveEvent(event);
  const int64_t i = NearestRecord(event->position());
  // Emits only when the pointer reaches another record, not on each pixel of movement.
  if (i != hovered_) {
    hovered_ = i;
    emit hoverChanged(DescribeRecord(i));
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
      // The inverse of the factor for plus, so one press of each brings back the same range.
      xAxis->scaleRange(1 / 0.85, range.center());
      break;
    default:
      QCustomPlot::keyPressEvent(event);
      return;
  }
  // Changing the range refits the values but draws nothing. Keys not handled above have returned
  // already.
  replot();
}

void THistoryPlot::leaveEvent(QEvent* event) {
  QCustomPlot::leaveEvent(event);
  // Emits the empty text once, and only if a record was being described.
  if (hovered_ != -1) {
    hovered_ = -1;
    emit hoverChanged(QString());
  }
}

std::string WriteHistoryPng(QCustomPlot& plot, const std::string& path, int width, int height) {
  // Encoded in memory first: the file is then written by our own calls,
  // which give the system's reason when they fail.
  const QPixmap pixmap = plot.toPixmap(width, height);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  if (pixmap.isNull() || !writer.write(pixmap.toImage()))
    return "cannot draw the PNG: " + writer.errorString().toStdString();
  // Each step runs only if the one before gave no reason, so the first failure is the one
  // returned. On an early return the destructor of file removes the temporary.
  THistoryOutput file;
  std::string why = file.Begin(path);
  if (why.empty()) why = file.Write(bytes.constData(), static_cast<size_t>(bytes.size()));
  if (why.empty()) why = file.Commit();
  return why;
}

}  // namespace tavlo
