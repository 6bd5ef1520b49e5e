/*
 * Shows each device as a card with its state, alerts, last values and a chart of recent readings.
 * SetDevices makes, keeps or deletes cards by device name and must come before AddReading, which
 * drops readings of devices without a card. Logged points reach a card from recent_ through Fill,
 * new ones through Add, and both end in Draw. A card out of view only notes that a drawing is due,
 * and the window asks for it again on showing, scrolling, resizing or a new layout. One timer
 * renews the ages while the window is shown.
 */
#include "app/DevicesWindow.h"

#include <qcustomplot.h>

#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>

#include "app/HistoryViewer.h"
#include "platform/Clock.h"
#include "platform/ShownText.h"

namespace tavlo {

namespace {

// In seconds, the unit of the chart's keys.
constexpr double kKeepS = KCardHours * 3600.0;
// Readings further apart than this are not joined by a line.
constexpr double kGapS = 5 * 60;
constexpr int kCardWidth = 420;  // a column of cards is at least this wide
constexpr int kChartHeight = 170;

// The selectors match the object names given by Label() and the constructors, so a renamed label
// loses its look. #state and #channel have no colour here because SetColor sets theirs through the
// palette, and a colour in the sheet would win over it.
const char* KSheet =
    "#sheet { background: #f1f3f4; }"
    "QFrame#card { background: #ffffff; border: 1px solid #dadce0; border-radius: 10px; }"
    "QFrame#card:hover { border: 1px solid #a8c7fa; }"
    "QFrame#card QLabel { background: transparent; border: none; }"
    "QLabel#name { font-size: 15px; font-weight: 600; color: #202124; }"
    "QLabel#age { font-size: 12px; color: #80868b; }"
    "QLabel#state { font-size: 12px; font-weight: 600; }"
    "QLabel#alerts { font-size: 12px; font-weight: 600; color: #d93025; }"
    "QLabel#number { font-size: 26px; font-weight: 600; color: #202124; }"
    "QLabel#unit { font-size: 13px; color: #5f6368; }"
    "QLabel#channel { font-size: 11px; font-weight: 600; }"
    "QLabel#nochannel { font-size: 12px; color: #80868b; }";

QColor ToneColor(TCardTone tone) { return QColor(CardToneColor(tone)); }

// Sets a label's text and colour only where they differ: an unchanged
// label is not drawn again.
void SetText(QLabel* l, const QString& text) {
  if (l->text() != text) l->setText(text);
}
void SetColor(QLabel* l, const QColor& c) {
  if (l->palette().color(QPalette::WindowText) == c) return;
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, c);
  l->setPalette(p);
}
// isVisible() is false for everything in a hidden window; isVisibleTo() tells whether the widget
// itself was hidden, so the comparison holds before the window is shown too.
void SetShown(QWidget* w, bool shown) {
  if (w->isVisibleTo(w->parentWidget()) != shown) w->setVisible(shown);
}

// A tool tip shows its text as it is: a device's text that looks like
// markup is not taken for it.
QString Tip(const QString& text) { return "<qt>" + text.toHtmlEscaped() + "</qt>"; }

// The name picks the label's rule in KSheet. Plain text keeps Qt from reading a device's text as
// markup.
QLabel* Label(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setTextFormat(Qt::PlainText);
  return l;
}

// Ticks on whole minutes or hours of the keys' wall-clock time.
class TCardTimeTicker : public QCPAxisTickerDateTime {
public:
  TCardTimeTicker() {
    setDateTimeFormat("HH:mm");
    // The keys already hold wall-clock time; any other zone would shift the labels a second time.
    setDateTimeSpec(Qt::UTC);
    setTickCount(6);
  }

protected:
  // Takes the smallest step that gives at most six intervals. A range of 21600 s gives 12 at a
  // step of 1800 and 6 at 3600, so the ticks are hourly; at 21660 s an hour gives just over 6 and
  // the step becomes 7200.
  double getTickStep(const QCPRange& range) override {
    static constexpr double steps[] = {60, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
    for (double s : steps)
      if (range.size() / s <= tickCount()) return s;
    return 86400;
  }
  int getSubTickCount(double) override { return 0; }
};

}  // namespace

// ---- A card ---------------------------------------------------------------

TDeviceCard::TDeviceCard(QWidget* parent) : QFrame(parent) {
  setObjectName("card");
  setCursor(Qt::PointingHandCursor);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(14, 10, 14, 8);
  box->setSpacing(4);

  auto* top = new QHBoxLayout;
  top->setSpacing(8);
  name_ = Label(this, "name");
  age_ = Label(this, "age");
  age_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // A fixed width: the text changes every second and must move nothing else.
  age_->setFixedWidth(age_->fontMetrics().horizontalAdvance("read 9999 days ago ") + 8);
  top->addWidget(name_, 1);
  top->addWidget(age_);
  box->addLayout(top);

  state_ = Label(this, "state");
  state_->setWordWrap(true);
  box->addWidget(state_);
  alerts_ = Label(this, "alerts");
  alerts_->setWordWrap(true);
  alerts_->hide();
  box->addWidget(alerts_);

  valuesGrid_ = new QGridLayout;
  valuesGrid_->setHorizontalSpacing(22);
  valuesGrid_->setVerticalSpacing(2);
  box->addLayout(valuesGrid_);

  plot_ = new QCustomPlot(this);
  plot_->setMinimumHeight(kChartHeight);
  plot_->setMaximumHeight(kChartHeight);
  // A click on the chart is a click on the card.
  plot_->setAttribute(Qt::WA_TransparentForMouseEvents);
  plot_->setBackground(Qt::white);
  plot_->setAntialiasedElements(QCP::aePlottables);
  plot_->setNoAntialiasingOnDrag(true);
  QFont small = font();
  small.setPixelSize(10);
  const QPen axisPen(QColor("#9aa0a6"));
  const QPen gridPen(QColor("#eceef1"));
  // These are the four axes a new plot has. Further ones are made in AxisFor, which copies this
  // look from yAxis2, so a change here reaches them only as far as it is copied there.
  for (QCPAxis* a : plot_->axisRect()->axes()) {
    a->setTickLabelFont(small);
    a->setLabelFont(small);
    a->setTickLabelColor(QColor("#5f6368"));
    a->setLabelColor(QColor("#5f6368"));
    a->setBasePen(axisPen);
    a->setTickPen(axisPen);
    a->setSubTickPen(Qt::NoPen);
    a->setTickLengthIn(0);
    a->setTickLengthOut(3);
    a->grid()->setPen(gridPen);
    a->setPadding(2);
  }
  plot_->xAxis->setTicker(QSharedPointer<QCPAxisTicker>(new TCardTimeTicker));
  plot_->yAxis2->setVisible(false);
  plot_->xAxis2->setVisible(false);
  // The top side is left out of the automatic margins, so the 6 pixels set next hold there; the
  // other sides are worked out from their labels.
  plot_->axisRect()->setAutoMargins(QCP::msLeft | QCP::msRight | QCP::msBottom);
  plot_->axisRect()->setMargins(QMargins(0, 6, 0, 0));
  const double now = WallKey(Now());
  plot_->xAxis->setRange(now - kKeepS, now);
  empty_ = new QCPItemText(plot_);
  // Placed by share of the chart's area, not by keys and values, so the text stays in the middle
  // whatever the axes' ranges are.
  empty_->position->setType(QCPItemPosition::ptAxisRectRatio);
  empty_->position->setCoords(0.5, 0.5);
  empty_->setText("no readings in the last " + QString::number(KCardHours) + " hours");
  empty_->setColor(QColor("#80868b"));
  empty_->setFont(small);
  box->addWidget(plot_);
}

// Counts as a click only when the left button is let go over the card: a press dragged off it
// opens nothing.
void TDeviceCard::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) emit clicked();
  QFrame::mouseReleaseEvent(e);
}

// Renews all but the chart, which is fed by Fill and Add. The order matters: view_ must still be
// the old view while name and url are compared with it, and must be the new one before ShowAge,
// which reads the last reading's time from it.
void TDeviceCard::Show(const TDeviceView& v) {
  const bool first = !shown_;
  shown_ = true;
  if (first || v.name != view_.name || v.url != view_.url) {
    SetText(name_, ShownText(v.name));
    setToolTip(Tip("Open the history of " + ShownText(v.name) + " (" + ShownText(v.url) + ")"));
  }
  const TCardState state = CardState(v);
  SetText(state_, QString::fromUtf8("\u25CF ") + ShownText(state.text));
  SetColor(state_, ToneColor(state.tone));
  QString alerts;
  for (const std::string& a : v.alertsRaised) alerts += (alerts.isEmpty() ? "" : "\n") + ShownText(a);
  SetText(alerts_, alerts);
  SetShown(alerts_, !alerts.isEmpty());
  ShowValues(v);
  view_ = v;
  ShowAge(Now().toMSecsSinceEpoch());
}

// Gathers what to show first, makes new labels only when the list of channels has changed, then
// sets the texts. In the usual cycle the labels stay and only differing texts are drawn again.
void TDeviceCard::ShowValues(const TDeviceView& v) {
  // The channels shown: the last reading's, or as configured before one.
  struct TShown {
    int channel;
    QString number, unit, name, tip;
  };
  std::vector<TShown> shown;
  if (v.last && !v.last->channels.empty()) {
    for (const TChannelValue& c : v.last->channels) {
      // A channel that failed shows a dash in place of its number, and its reason becomes the tool
      // tip.
      const TShownValue s = ShownValue(c);
      shown.push_back({c.channel, c.ok ? ShownText(s.text) : QString::fromUtf8("\u2014"), ShownText(s.unit),
                       ShownText(c.name), c.ok ? QString() : ShownText(c.reason)});
    }
  } else {
    for (const TChannelInfo& c : v.channels)
      shown.push_back({c.channel, QString::fromUtf8("\u2014"), ShownText(c.unit), ShownText(c.name), QString()});
  }
  // Only channel numbers and their order are compared. A changed name or unit needs no new labels,
  // since the texts are set below in either case.
  bool same = shown.size() == values_.size();
  for (size_t i = 0; same && i < shown.size(); ++i) same = shown[i].channel == values_[i].channel;
  if (!same) {
    for (TValueSlot& s : values_) {
      delete s.number;
      delete s.unit;
      delete s.name;
    }
    values_.clear();
    // Four values a row, each its number and unit over its name.
    for (size_t i = 0; i < shown.size(); ++i) {
      TValueSlot s{shown[i].channel, Label(this, "number"), Label(this, "unit"), Label(this, "channel")};
      auto* row = new QHBoxLayout;
      row->setSpacing(4);
      row->addWidget(s.number, 0, Qt::AlignBottom);
      row->addWidget(s.unit, 0, Qt::AlignBottom);
      row->addStretch(1);
      // Each row of values takes two grid rows. The sixth value (i = 5) gets r = 2, col = 1: its
      // number in row 2 and its name in row 3.
      const int r = static_cast<int>(i / 4) * 2, col = static_cast<int>(i % 4);
      valuesGrid_->addLayout(row, r, col);
      valuesGrid_->addWidget(s.name, r + 1, col);
      SetColor(s.name, QColor(CardChannelColor(s.channel)));
      values_.push_back(s);
    }
    // Unused columns take the spare width, so two values stand together at the left instead of
    // spreading over the card. With four or more values no column stretches.
    for (int col = 0; col < 4; ++col) valuesGrid_->setColumnStretch(col, col < static_cast<int>(shown.size()) ? 0 : 1);
  }
  for (size_t i = 0; i < shown.size(); ++i) {
    SetText(values_[i].number, shown[i].number);
    SetText(values_[i].unit, shown[i].unit);
    SetText(values_[i].name, shown[i].name);
    // An empty tip is set as well, which clears the reason of an earlier failure once the channel
    // reads again.
    const QString tip = shown[i].tip.isEmpty() ? QString() : Tip(shown[i].tip);
    if (values_[i].number->toolTip() != tip) values_[i].number->setToolTip(tip);
  }
}

void TDeviceCard::ShowAge(int64_t nowMs) {
  SetText(age_, view_.last ? "read " + QString::fromStdString(AgeText(nowMs - view_.last->msSinceEpoch))
                           : QString("no reading yet"));
}

// Finds the axis of a unit or gives it one: the first unit gets the left axis, the second the
// right, and each later one a new axis further right. Channels of one unit share an axis and so a
// scale. Entries are never removed, so a unit no longer used keeps its axis while the card lives.
QCPAxis* TDeviceCard::AxisFor(const std::string& unit) {
  for (const auto& [u, axis] : unitAxes_)
    if (u == unit) return axis;
  QCPAxis* axis = nullptr;
  if (unitAxes_.empty()) {
    axis = plot_->yAxis;
  } else if (unitAxes_.size() == 1) {
    axis = plot_->yAxis2;
    axis->setVisible(true);
  } else {
    axis = plot_->axisRect()->addAxis(QCPAxis::atRight);
    const QCPAxis* like = plot_->yAxis2;
    axis->setTickLabelFont(like->tickLabelFont());
    axis->setLabelFont(like->labelFont());
    axis->setTickLabelColor(like->tickLabelColor());
    axis->setLabelColor(like->labelColor());
    axis->setBasePen(like->basePen());
    axis->setTickPen(like->tickPen());
    axis->setSubTickPen(Qt::NoPen);
    axis->setTickLengthIn(0);
    axis->setTickLengthOut(3);
    axis->setPadding(2);
  }
  axis->setLabel(ShownText(unit));
  // One grid, the left axis's: two would cross.
  axis->grid()->setVisible(unitAxes_.empty());
  // Added only after the grid line above, which takes an empty list to mean that this is the first
  // axis.
  unitAxes_.emplace_back(unit, axis);
  return axis;
}

// Gives the channel's line, made at its first use; the channel number, not the name, decides which
// line it is.
QCPGraph* TDeviceCard::GraphFor(int channel, const std::string& unit) {
  for (auto& [c, g] : graphs_)
    if (c == channel) {
      // A unit changed by the settings puts the line on its new unit's axis.
      QCPAxis* axis = AxisFor(unit);
      if (g->valueAxis() != axis) g->setValueAxis(axis);
      return g;
    }
  QCPGraph* g = plot_->addGraph(plot_->xAxis, AxisFor(unit));
  g->setPen(QPen(QColor(CardChannelColor(channel)), 1.8));
  g->setLineStyle(QCPGraph::lsLine);
  graphs_.emplace_back(channel, g);
  return g;
}

// Adds one point and keeps the line in order of time. After a last key of 1000, a key of 1300 is
// joined to it, while 1400 first gets a point without a number at 1000.001, where the line breaks.
// A key already present is ignored and its first value stays.
void TDeviceCard::Append(QCPGraph* g, double key, double value) {
  QSharedPointer<QCPGraphDataContainer> d = g->data();
  if (!d->isEmpty()) {
    const double last = (d->constEnd() - 1)->key;
    if (key <= last) {
      // Already shown (the log's), or out of order: placed where its time says.
      auto at = d->findBegin(key, false);
      if (at != d->constEnd() && at->key == key) return;
    } else if (key - last > kGapS) {
      // A gap: the line breaks at a point that is no number.
      d->add(QCPGraphData(last + 1e-3, std::numeric_limits<double>::quiet_NaN()));
    }
  }
  d->add(QCPGraphData(key, value));
}

// Replaces the points of the series' channels instead of adding to them, so it can be called again
// for the same device. Each point goes through Append, which puts the breaks at gaps into logged
// data too.
void TDeviceCard::Fill(const TDeviceSeries& series) {
  for (const TChannelSeries& s : series.Channels()) {
    QCPGraph* g = GraphFor(s.channel, s.unit);
    g->data()->clear();
    for (const TSeriesPoint& p : s.points) Append(g, p.key, p.value);
  }
  Draw();
}

// Changes the chart only; the numbers and the age come with Show. A cycle that was not recorded
// adds nothing, and neither does a channel that failed or has no finite number.
void TDeviceCard::Add(const TCycleReading& r) {
  if (!r.Recorded()) return;
  const double key = WallKey(r.time);
  bool added = false;
  for (const TChannelValue& c : r.channels) {
    if (!c.ok || !std::isfinite(c.number)) continue;
    const TShownValue v = ShownValue(c);
    QCPGraph* g = GraphFor(c.channel, v.unit);
    Append(g, key, v.value);
    QSharedPointer<QCPGraphDataContainer> d = g->data();
    // Points that have left the time window go first, then the oldest beyond the cap. With a cap
    // of 3 and 4 points, the third from the end is the second point, and all before it is removed.
    // The points that mark gaps count too.
    d->removeBefore(key - kKeepS);
    if (d->size() > static_cast<int>(KCardPointsMax)) d->removeBefore((d->constEnd() - KCardPointsMax)->key);
    added = true;
  }
  if (added) Draw();
}

// Leaves out the points without a number that Append puts at gaps, so only readings are given. An
// unknown channel gives an empty list.
std::vector<TSeriesPoint> TDeviceCard::ChartPoints(int channel) const {
  std::vector<TSeriesPoint> out;
  for (const auto& [c, g] : graphs_)
    if (c == channel)
      for (auto it = g->data()->constBegin(); it != g->data()->constEnd(); ++it)
        if (!std::isnan(it->value)) out.push_back({it->key, it->value});
  return out;
}

void TDeviceCard::Draw() {
  // Hidden, or scrolled out of the window: drawn when it comes into view.
  if (!isVisible() || visibleRegion().isEmpty()) {
    drawDue_ = true;
    return;
  }
  drawDue_ = false;
  // The points are in order of key, so the last of each line is its newest. The time axis ends at
  // the newest reading of all lines, not at the present time: the chart of a device that has
  // stopped answering stands still.
  double newest = -std::numeric_limits<double>::infinity();
  for (const auto& [c, g] : graphs_)
    if (!g->data()->isEmpty()) newest = std::max(newest, (g->data()->constEnd() - 1)->key);
  const bool any = std::isfinite(newest);
  if (!any) newest = WallKey(Now());
  // The extra minute keeps the newest point off the right edge.
  const QCPRange keys(newest - kKeepS, newest + 60);
  plot_->xAxis->setRange(keys);
  // Each axis is fitted to the lines that use it, counting only points inside the time shown. An
  // axis with no such points keeps its range.
  for (const auto& [unit, axis] : unitAxes_) {
    QCPRange range;
    bool found = false;
    for (const auto& [c, g] : graphs_) {
      if (g->valueAxis() != axis) continue;
      bool f = false;
      const QCPRange r = g->getValueRange(f, QCP::sdBoth, keys);
      if (!f) continue;
      range = found ? QCPRange(std::min(range.lower, r.lower), std::max(range.upper, r.upper)) : r;
      found = true;
    }
    if (!found) continue;
    // A level line has no height to scale by. A steady 20 becomes 19 to 21, and with the padding
    // of 8 percent on each side 18.84 to 21.16.
    if (range.size() < 1e-9) range = QCPRange(range.lower - 1, range.upper + 1);
    const double pad = range.size() * 0.08;
    axis->setRange(range.lower - pad, range.upper + pad);
  }
  empty_->setVisible(!any);
  // An empty chart has no values to tell.
  for (QCPAxis* axis : plot_->axisRect()->axes(QCPAxis::atLeft | QCPAxis::atRight)) axis->setTickLabels(any);
  // Queued: the points of several channels, or of several devices, come in
  // one turn of the event loop and are drawn once.
  plot_->replot(QCustomPlot::rpQueuedReplot);
}

// If the card is still out of view, Draw sets drawDue_ again, so calling this too early loses
// nothing.
void TDeviceCard::DrawIfDue() {
  if (drawDue_) Draw();
}

// ---- The window -----------------------------------------------------------

TDevicesWindow::TDevicesWindow() : TForm("Tavlo_devices_f1") {
  setWindowTitle(KDevicesCaption);
  setStyleSheet(KSheet);
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  sheet_ = new QWidget;
  sheet_->setObjectName("sheet");
  auto* column = new QVBoxLayout(sheet_);
  column->setContentsMargins(12, 12, 12, 12);
  grid_ = new QGridLayout;
  grid_->setSpacing(12);
  column->addLayout(grid_);
  // The cards keep to the top; what is left of the height stays empty.
  column->addStretch(1);
  scroll_->setWidget(sheet_);
  // Cards scrolled into view draw what came while they were out of it.
  connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
    for (TDeviceCard* c : cards_) c->DrawIfDue();
  });
  box->addWidget(scroll_);
  resize(520, 640);
  // Only set up here: showEvent starts the timer and hideEvent stops it.
  ages_.setInterval(1000);
  connect(&ages_, &QTimer::timeout, this, [this] { TickAges(); });
}

// Without an onTrouble handler the text is dropped.
void TDevicesWindow::Tell(const std::string& text) {
  if (onTrouble) onTrouble(text);
}

// Null when no card has that name. The pointer holds only until a SetDevices call that no longer
// lists the device.
TDeviceCard* TDevicesWindow::Card(const std::string& name) const {
  for (TDeviceCard* c : cards_)
    if (c->View().name == name) return c;
  return nullptr;
}

// Makes the cards match the views, in their order. A device already shown keeps its card and with
// it the chart's points; one no longer listed loses its card.
void TDevicesWindow::SetDevices(const std::vector<TDeviceView>& views) {
  std::vector<TDeviceCard*> cards, fresh;
  bool moved = views.size() != cards_.size();
  for (size_t i = 0; i < views.size(); ++i) {
    const TDeviceView& v = views[i];
    TDeviceCard* card = Card(v.name);
    if (!card) {
      card = new TDeviceCard(sheet_);
      connect(card, &TDeviceCard::clicked, this, [this, card] { OpenHistory(card); });
      fresh.push_back(card);
    }
    card->Show(v);
    moved = moved || i >= cards_.size() || cards_[i] != card;
    cards.push_back(card);
  }
  // Must run while cards_ still holds the old list. Deleting a card also ends its click
  // connection.
  for (TDeviceCard* c : cards_)
    if (std::find(cards.begin(), cards.end(), c) == cards.end()) delete c;
  cards_ = std::move(cards);
  // The new devices' last readings now, their logs one a turn from the next.
  recent_.SetDevices(views);
  // Of() is asked only after recent_ has been given the new devices. Kept cards are not filled
  // here, as they have their points.
  for (TDeviceCard* card : fresh)
    if (const TDeviceSeries* series = recent_.Of(card->View().name)) card->Fill(*series);
  recent_.ReadInTurns(this, [this](const std::string& device, const std::string& trouble) { TakeLog(device, trouble); });
  if (moved) {
    // No real layout has 0 columns, so Place cannot return early. It must lay out again even if
    // the column count stays the same, because the cards or their order changed.
    columns_ = 0;
    Place();
    // Once laid out, the cards that came into view draw.
    QTimer::singleShot(0, this, [this] {
      for (TDeviceCard* c : cards_) c->DrawIfDue();
    });
  }
}

void TDevicesWindow::AddReading(const TCycleReading& r) {
  TDeviceCard* card = Card(r.device);
  if (!card) return;
  // Given to recent_ as well as to the card: Fill clears a line and refills it from recent_, so a
  // reading given only to the card would vanish at the next Fill.
  recent_.Add(r);
  card->Add(r);
}

// Trouble with a log does not stop the filling: whatever series there is for the device is still
// shown. The card is looked up by name because the device may have gone since its log was queued.
void TDevicesWindow::TakeLog(const std::string& device, const std::string& trouble) {
  if (!trouble.empty()) Tell(trouble);
  if (TDeviceCard* card = Card(device))
    if (const TDeviceSeries* series = recent_.Of(device)) card->Fill(*series);
}

// Reads all logs still waiting within this call instead of one a turn, through the same TakeLog.
void TDevicesWindow::LoadLogsNow() {
  std::string device, trouble;
  while (recent_.LoadNext(WallKey(Now()), device, trouble)) TakeLog(device, trouble);
}

void TDevicesWindow::TickAges() {
  const int64_t now = Now().toMSecsSinceEpoch();
  for (TDeviceCard* c : cards_) c->ShowAge(now);
}

void TDevicesWindow::OpenHistory(const TDeviceCard* card) {
  const TDeviceView& v = card->View();
  if (v.logPath.empty()) {
    Tell(v.name + ": there is no data log to show yet.");
    return;
  }
  // The viewer names the log it shows: a path in full, whichever folder it
  // is started in.
  const std::string path = QFileInfo(QString::fromStdString(v.logPath)).absoluteFilePath().toStdString();
  if (const std::string why = StartHistoryViewer(path); !why.empty()) Tell(why);
}

// Fits as many columns as the width allows, but no more than there are cards and at least one. The
// 24 are the sheet's two side margins. One 12 is added because n columns have only n - 1 gaps: a
// viewport of 900 gives (876 + 12) / 432 = 2 columns.
void TDevicesWindow::Place() {
  const int width = scroll_->viewport()->width() - 24;
  const int columns = std::max(1, std::min<int>(static_cast<int>(cards_.size()), (width + 12) / (kCardWidth + 12)));
  if (columns == columns_) return;
  columns_ = columns;
  while (grid_->count() > 0) delete grid_->takeAt(0);
  // The layout items deleted above are not the cards, which live on. A grid keeps its column count
  // after a wider layout, so old stretches are cleared or empty columns would still take width.
  for (int c = 0; c < grid_->columnCount(); ++c) grid_->setColumnStretch(c, 0);
  for (size_t i = 0; i < cards_.size(); ++i)
    grid_->addWidget(cards_[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns);
  for (int c = 0; c < columns; ++c) grid_->setColumnStretch(c, 1);
}

// Cards can come into view through a greater height alone, when Place changes nothing, so due
// drawings are asked for in any case.
void TDevicesWindow::FormResize() {
  Place();
  for (TDeviceCard* c : cards_) c->DrawIfDue();
}

void TDevicesWindow::showEvent(QShowEvent* e) {
  TForm::showEvent(e);
  // Whatever came while hidden is drawn once, now.
  for (TDeviceCard* c : cards_) c->DrawIfDue();
  // The ages stood still while the window was hidden; this renews them now instead of a second
  // later.
  TickAges();
  ages_.start();
  Place();
}

void TDevicesWindow::hideEvent(QHideEvent* e) {
  ages_.stop();
  TForm::hideEvent(e);
}

}  // namespace tavlo
