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
// Keys are seconds from 1970-01-01 00:00 of the stamp's wall-clock time (see
// THistoryLog), shown as they are (UTC), so the axis reads the local time the
// stamps carry, whatever the zone of the machine that shows it.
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
  // records; after it was read anew, starts again.
  void ShowLog(const THistoryLog* log);
  void TakeNewRecords();

  // Views over the wall-clock minutes [from, to).
  void ShowAll();
  void ShowLast(int hours);  // ending at the newest record
  void ShowMinutes(int32_t from, int32_t to);
  int32_t ViewFrom() const;
  int32_t ViewTo() const;

  // The record nearest to a point of the widget along the time axis, or -1.
  int64_t NearestRecord(const QPointF& pos) const;
  // "26c14n05,1,-2215,   42 (line 1234)": the record as the file has it.
  QString DescribeRecord(int64_t i) const;

  static double KeyOfMinute(int32_t minute) { return double(minute) * 60.0; }

signals:
  void hoverChanged(const QString& text);

protected:
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

private:
  void Rebuild();
  void AppendFrom(size_t first);
  void FitValues();
  QCPGraph* GraphFor(int channel, bool temperature);

  const THistoryLog* log_ = nullptr;
  size_t taken_ = 0;  // records of the log already in the graphs
  int64_t lastTakenLine_ = 0;
  int32_t gapMinutes_ = 5;
  // Per graph: the minute and run of its last point, to see a gap coming.
  struct Tail {
    QCPGraph* graph;
    QVector<QCPGraphData>* points;
    int32_t minute;
    int run;
    int inMinute;  // points drawn for that minute: 1 or 2
  };
  std::vector<Tail> tails_;  // index: channel * 2 + temperature
  THistoryTimeLines* lines_ = nullptr;
  int64_t hovered_ = -1;
};

}  // namespace tavlo
