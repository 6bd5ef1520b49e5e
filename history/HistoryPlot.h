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
//
// The mouse drags and wheels along the time axis; so do the keys: the arrows
// move the view by a tenth, + and - zoom around its centre.
#include <qcustomplot.h>

#include <cstdint>
#include <string>

#include "history/HistoryLog.h"

namespace tavlo {

class THistoryTimeLines;

class THistoryPlot : public QCustomPlot {
  Q_OBJECT
public:
  static constexpr QRgb kDayLine = 0xFF00FF;      // the strip chart's midnight magenta
  static constexpr QRgb kSixHourLine = 0x808080;  // and its six-hour grey
  static constexpr QRgb kRunStart = 0x008000;

  explicit THistoryPlot(QWidget* parent = nullptr);

  // Shows what the log holds now. After the log read more, takes the new
  // records, and draws anew those from firstMoved on (a read's firstMoved);
  // after it was read anew, starts again.
  void ShowLog(const THistoryLog* log);
  void TakeNewRecords(size_t firstMoved = SIZE_MAX);

  // Views over the wall-clock minutes [from, to).
  void ShowAll();
  void ShowLast(int hours);  // ending at the newest record
  void ShowMinutes(int64_t from, int64_t to);
  int64_t ViewFrom() const;
  int64_t ViewTo() const;

  // The record nearest to a point of the widget along the time axis, or -1.
  int64_t NearestRecord(const QPointF& pos) const;
  // "26c14n05,1,-2215,   42 (line 1234)": the record as the file has it.
  QString DescribeRecord(int64_t i) const;

  static double KeyOfMinute(int64_t minute) { return double(minute) * 60.0; }

signals:
  void hoverChanged(const QString& text);

protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

private:
  void Rebuild();
  // Takes back the points of the records from `first` on and draws them anew.
  void RedoFrom(size_t first);
  void AppendFrom(size_t first);
  void FitValues();
  QCPGraph* GraphFor(size_t series);
  // The value axis for a unit: degrees C on the left, the data as logged on
  // the right, and every other unit on an axis of its own beside them.
  QCPAxis* AxisFor(const THistorySeries& series);

  const THistoryLog* log_ = nullptr;
  size_t taken_ = 0;  // records of the log already in the graphs
  int64_t lastTakenLine_ = 0;
  int64_t gapMinutes_ = 5;
  // Per graph: the minute and run of its last point, to see a gap coming.
  struct Tail {
    QCPGraph* graph;
    QVector<QCPGraphData>* points;
    int64_t minute;
    int run;
  };
  std::vector<Tail> tails_;  // index: the log's series
  std::vector<std::pair<QString, QCPAxis*>> unitAxes_;
  THistoryTimeLines* lines_ = nullptr;
  int64_t hovered_ = -1;
};

// Draws the chart at the size (the widget's own when 0) into a PNG file,
// written whole or not at all (THistoryOutput). Returns the empty text or
// why it could not be written.
std::string WriteHistoryPng(QCustomPlot& plot, const std::string& path, int width = 0, int height = 0);

}  // namespace tavlo
