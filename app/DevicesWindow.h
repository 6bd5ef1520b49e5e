#pragma once
// "Tavlo devices": every device at a glance, a window of Tavlo's own beside
// the three windows of the first device. A card per device, in the order
// given (the first device first): its name, each channel's latest value with
// its name and unit, how old that reading is, how the device stands (in
// words and colour) and the alerts it has raised, over a chart of its last
// hours. A click on a card opens that device's data log in tavlo-history.
//
// The charts are QCustomPlot, as the history viewer's: a time axis and a
// value axis per unit (the first unit on the left, the second on the right,
// each further one on an axis of its own beside the second), filled at
// start from the device's data log (see publish/DeviceCards.h), bounded to
// KCardHours and KCardPointsMax points a channel.
//
// The window costs nothing while it is hidden: nothing is drawn, the age
// timer stands still, and the charts that took points are drawn once when
// it shows again. When it shows, one timer brings the ages up to date each
// second and only the age labels change; a device whose view changed has
// only its own card redrawn, and only in what changed.
#include <QFrame>
#include <QTimer>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Form.h"
#include "poll/CycleReading.h"
#include "publish/DeviceCards.h"

class QCustomPlot;
class QCPAxis;
class QCPGraph;
class QCPItemText;
class QGridLayout;
class QLabel;
class QScrollArea;

namespace tavlo {

inline constexpr const char* KDevicesCaption = "Tavlo devices";

class TDeviceCard : public QFrame {
  Q_OBJECT
public:
  explicit TDeviceCard(QWidget* parent = nullptr);

  // Shows the view, setting anew only what differs from the last one.
  void Show(const TDeviceView& v);
  const TDeviceView& View() const { return view_; }
  // The chart from these points (at the card's start).
  void Fill(const TDeviceSeries& series);
  void Add(const TCycleReading& r);
  // The age label as of now; nothing else is touched.
  void ShowAge(int64_t nowMs);
  // Draws the chart if points came while it was not shown.
  void DrawIfDue();

  // What the card shows, for whoever checks it.
  QLabel* NameLabel() const { return name_; }
  QLabel* StateLabel() const { return state_; }
  QLabel* AgeLabel() const { return age_; }
  QLabel* AlertsLabel() const { return alerts_; }
  QCustomPlot* Chart() const { return plot_; }
  struct TValueSlot {
    int channel = 0;
    QLabel* number = nullptr;
    QLabel* unit = nullptr;
    QLabel* name = nullptr;
  };
  const std::vector<TValueSlot>& Values() const { return values_; }
  // The chart's points of a channel, oldest first (gaps left out).
  std::vector<TSeriesPoint> ChartPoints(int channel) const;

signals:
  void clicked();

protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

private:
  void ShowValues(const TDeviceView& v);
  QCPGraph* GraphFor(int channel, const std::string& unit);
  QCPAxis* AxisFor(const std::string& unit);
  void Append(QCPGraph* g, double key, double value);
  // Fits the axes to the points and draws, or leaves that for when the card shows.
  void Draw();

  TDeviceView view_;
  bool shown_ = false;  // view_ has been shown once
  QLabel* name_;
  QLabel* state_;
  QLabel* age_;
  QLabel* alerts_;
  QGridLayout* valuesGrid_;
  std::vector<TValueSlot> values_;
  QCustomPlot* plot_;
  QCPItemText* empty_;
  std::vector<std::pair<int, QCPGraph*>> graphs_;           // by channel
  std::vector<std::pair<std::string, QCPAxis*>> unitAxes_;  // in the order units came
  bool drawDue_ = false;
};

class TDevicesWindow : public TForm {
  Q_OBJECT
public:
  TDevicesWindow();

  // At start and whenever a device's state changes: a card per view, in
  // this order. A device new to the window has its chart filled from its
  // data log, one device a turn of the event loop, so that many devices'
  // logs never hold the loop for long.
  void SetDevices(const std::vector<TDeviceView>& views);
  // After each recorded fetch of a device.
  void AddReading(const TCycleReading& r);
  // The points the charts show, for the live page's cards.
  const TRecentReadings& Recent() const { return recent_; }
  // Reads every log still in line now (a test's or a screenshot's wait).
  void LoadLogsNow();

  // Told each trouble of the window's (a log that could not be read, a
  // viewer that cannot be found), in the user's words; the caller says it.
  std::function<void(const std::string&)> onTrouble;

  // What the timer does each second while the window shows.
  void TickAges();

  TDeviceCard* Card(const std::string& name) const;
  const std::vector<TDeviceCard*>& Cards() const { return cards_; }

protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void FormResize() override;

private:
  void OpenHistory(const TDeviceCard* card);
  // A device's log has been read: its card shows what it held.
  void TakeLog(const std::string& device, const std::string& trouble);
  void Place();  // the cards into as many columns as the width takes
  void Tell(const std::string& text);

  QScrollArea* scroll_;
  QWidget* sheet_;
  QGridLayout* grid_;
  std::vector<TDeviceCard*> cards_;
  int columns_ = 0;
  QTimer ages_;
  TRecentReadings recent_;
};

}  // namespace tavlo
