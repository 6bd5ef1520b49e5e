#pragma once
// The history chart: each channel's readings against the wall-clock time of
// their stamps, with the strip chart's day and six-hour lines, a marker where
// each run of Tavlo began and a gap wherever readings stopped for a while.
//
// Drawn with QCustomPlot rather than Qt Charts, measured on the same made-up
// year (1.75 million readings as one line series, 1200 x 400, under Xvfb):
// QCustomPlot thins the line to what the pixels can show while it draws; it
// loaded and first painted the year in 0.6 s, repainted a zoom in 12 to 28 ms
// and took 39 MB for the points. Qt Charts draws every point of a line series
// on every repaint: 5.2 s to the first paint, 4.6 to 6 s per zoom repaint and
// 300 MB. Only the first can follow a wheel.
//
// Keys are seconds from 1970-01-01 00:00 of the records' wall-clock times (the
// stamp's minute and the second the cycle count places it at, see
// THistoryLog), shown as they are (UTC), so the axis reads the local time the
// stamps carry, whatever the zone of the machine that shows it.
//
// Each channel is a line of its own, named in the legend. Its values stand on
// an axis for its unit: degrees C on the left (the temperatures of format code
// channels and named channels in degrees C alike), a named channel's unit on
// an axis of its own, and data that have no unit on the right as logged.
// Shown together, the logs of several devices give a line per device and
// channel, each named with its device first ("freezer: channel 1, C").
//
// A line is not handed its readings: at each repaint it gives the plot the
// points its pixel columns need, as QCustomPlot's own thinning of a line
// would keep them (where a column holds more than one reading, its first
// reading, lowest, highest and last), read straight from the log's arrays,
// the lowest and highest of a column taken from those of blocks of 64
// readings kept as the readings come. The picture is the same, pixel for
// pixel, as with every reading handed over; the year's 1.75 million points,
// 28 MB, are never made, and a repaint of the year costs 2 ms, not 12.
//
// The mouse drags and wheels along the time axis; so do the keys: the arrows
// move the view by a tenth, + and - zoom around its centre.
#include <qcustomplot.h>

#include <cstdint>
#include <string>
#include <vector>

#include "history/HistoryLog.h"
#include "history/HistorySources.h"

namespace tavlo {

class THistoryTimeLines;
class THistoryLine;

class THistoryPlot : public QCustomPlot {
  Q_OBJECT
public:
  static constexpr QRgb kDayLine = 0xFF00FF;      // the strip chart's midnight magenta
  static constexpr QRgb kSixHourLine = 0x808080;  // and its six-hour grey
  static constexpr QRgb kRunStart = 0x008000;

  explicit THistoryPlot(QWidget* parent = nullptr);

  // Shows what the logs hold now (one log: its lines are named without its
  // device). After a log read more, takes its new records, and draws anew
  // those from firstMoved on (a read's firstMoved); after it was read anew,
  // starts again.
  void ShowLog(const THistoryLog* log);
  void ShowLogs(const std::vector<THistorySource>& logs);
  void TakeNewRecords(size_t firstMoved = SIZE_MAX) { TakeNewRecords(0, firstMoved); }
  void TakeNewRecords(size_t log, size_t firstMoved);

  // Views over the wall-clock minutes [from, to).
  void ShowAll();
  void ShowLast(int hours);  // ending at the newest record
  void ShowMinutes(int64_t from, int64_t to);
  int64_t ViewFrom() const;
  int64_t ViewTo() const;

  // A record of one of the logs.
  struct THit {
    int log = -1;
    int64_t record = -1;
    bool operator==(const THit&) const = default;
  };
  // The record nearest to a point of the widget along the time axis; log -1
  // when there is none.
  THit NearestRecord(const QPointF& pos) const;
  // "26c14n05,1,-2215,   42   line 1234 ...": the record as the file has
  // it, after its device when there are several.
  QString DescribeRecord(const THit& hit) const;

  // The points of a graph's line as they would be handed over whole: each
  // reading at its time, and a NaN point where the line breaks.
  QVector<QCPGraphData> LinePoints(int graph) const;

  static double KeyOfMinute(int64_t minute) { return double(minute) * 60.0; }

signals:
  void hoverChanged(const QString& text);

protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

private:
  struct TShown;
  void Redraw();
  void Rebuild();
  // Takes back the points of the records from `first` on and draws them anew.
  void RedoFrom(TShown& shown, size_t first);
  void AppendFrom(TShown& shown, size_t first);
  void FitValues();
  THistoryLine* LineFor(TShown& shown, size_t series);
  // The value axis for a unit: degrees C on the left, the data as logged on
  // the right, and every other unit on an axis of its own beside them.
  QCPAxis* AxisFor(const THistorySeries& series);
  bool AnyRecord() const;
  int64_t FirstMinute() const;
  int64_t LastMinute() const;

  struct TShown {
    std::string device;
    const THistoryLog* log;
    size_t taken = 0;  // records of the log already in the lines
    int64_t lastTakenLine = 0;
    int64_t gapMinutes = 5;
    std::vector<THistoryLine*> lines;  // index: the log's series
  };
  std::vector<TShown> shown_;
  std::vector<std::pair<QString, QCPAxis*>> unitAxes_;
  THistoryTimeLines* timeLines_ = nullptr;
  THit hovered_;
};

// Draws the chart at the size (the widget's own when 0) into a PNG file,
// written whole or not at all (THistoryOutput). Returns the empty text or
// why it could not be written.
std::string WriteHistoryPng(QCustomPlot& plot, const std::string& path, int width = 0, int height = 0);

}  // namespace tavlo
