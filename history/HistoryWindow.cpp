/*
 * Ties one data log to its chart, status bar, exports and list of skipped lines. Opening and
 * following take the same course: log_ reads, plot_ is told what changed, then the counts are made
 * anew from log_. The chart is handed a pointer to log_, so each read that changes the log has to
 * be passed on to it. waiting_ carries the state of a missing log from OpenLog to ReadAppended,
 * which clears it at the first read that succeeds.
 */
#include "history/HistoryWindow.h"

#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolBar>

#include "history/HistoryCsv.h"
#include "history/HistoryOutput.h"
#include "platform/MessageBox.h"
#include "platform/ShownText.h"

namespace tavlo {

THistoryWindow::THistoryWindow(QWidget* parent) : QMainWindow(parent) {
  setWindowTitle(KHistoryTitle);
  plot_ = new THistoryPlot(this);
  setCentralWidget(plot_);
  counts_ = new QLabel(this);
  hover_ = new QLabel(this);
  hover_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  statusBar()->addWidget(hover_, 1);
  statusBar()->addPermanentWidget(counts_);
  connect(plot_, &THistoryPlot::hoverChanged, hover_, &QLabel::setText);

  QMenu* file = menuBar()->addMenu("&File");
  file->addAction("&Open...", QKeySequence::Open, this, [this] { ChooseAndOpen(); });
  file->addAction("Export CSV of the &visible range...", this, [this] { ChooseAndExportCsv(true); });
  file->addAction("Export CSV of &everything...", this, [this] { ChooseAndExportCsv(false); });
  file->addAction("Export view as &PNG...", this, [this] { ChooseAndExportPng(); });
  file->addSeparator();
  file->addAction("Show skipped lines", this, [this] { ShowSkippedLines(); });
  file->addSeparator();
  file->addAction("&Quit", QKeySequence::Quit, this, [this] { close(); });

  QToolBar* views = addToolBar("Views");
  views->setMovable(false);
  QMenu* view = menuBar()->addMenu("&View");
  // The same action goes into the menu and the toolbar, so each view has one shortcut and one
  // handler for both places.
  auto addView = [&](const QString& name, const QKeySequence& key, auto show) {
    QAction* a = view->addAction(name, key, this, show);
    views->addAction(a);
  };
  addView("All", QKeySequence(Qt::Key_Home), [this] { plot_->ShowAll(); });
  addView("Last 24 hours", QKeySequence(Qt::Key_D), [this] { plot_->ShowLast(24); });
  addView("Last 7 days", QKeySequence(Qt::Key_W), [this] { plot_->ShowLast(7 * 24); });

  // A flush of Tavlo modifies the file; a log that is replaced or created
  // anew shows as a change of its folder.
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, [this] { ReadAppended(); });
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { ReadAppended(); });
  resize(1100, 500);
  plot_->ShowAll();
  // The chart's keys (arrows, + and -) work from the start only if it holds the focus.
  plot_->setFocus();
  UpdateStatus();
}

bool THistoryWindow::OpenLog(const std::string& path) {
  THistoryReadResult r = log_.Open(path);
  // Readings still in the journal are added before the first drawing. r keeps the outcome of Open,
  // which decides the box and the return value below.
  if (r.status == THistoryReadStatus::Ok) log_.ReadMore(PendingLogLines(path));
  setWindowTitle(QString("%1 - %2").arg(KHistoryTitle, QString::fromStdString(path)));
  // A first run: Tavlo has not written its log yet.
  waiting_ = r.status == THistoryReadStatus::Unreadable && !QFileInfo::exists(QString::fromStdString(path));
  // Done after a failed read too, so the chart follows what log_ holds now.
  plot_->ShowLog(&log_);
  Watch();
  UpdateStatus();
  if (skippedView_) ShowSkippedLines();
  if (r.status != THistoryReadStatus::Ok) {
    if (!waiting_) ShowMessage("Cannot read " + path + ": " + r.error);
    return false;
  }
  return true;
}

// Starts from an empty list, so the paths of a log opened earlier no longer trigger reads. The
// emptiness tests are there because Qt prints a warning when asked to remove an empty list.
void THistoryWindow::Watch() {
  if (!watcher_.files().isEmpty()) watcher_.removePaths(watcher_.files());
  if (!watcher_.directories().isEmpty()) watcher_.removePaths(watcher_.directories());
  const QFileInfo info(QString::fromStdString(log_.Path()));
  if (info.exists()) watcher_.addPath(info.absoluteFilePath());
  // A reading is synced to the journal beside the log as it is made; the
  // log takes it at the next flush, up to 30 cycles later.
  const QFileInfo journal(info.absoluteFilePath() + ".pending");
  if (journal.exists()) watcher_.addPath(journal.absoluteFilePath());
  // With neither file there yet, this is the one watch that remains, and it is what ends the
  // waiting.
  watcher_.addPath(info.absolutePath());
}

void THistoryWindow::ReadAppended() {
  if (log_.Path().empty()) return;
  // A replaced file drops out of the watch list; take it up again.
  const QString file = QFileInfo(QString::fromStdString(log_.Path())).absoluteFilePath();
  // The watch list is compared by text, so the path must have the same absolute form that Watch
  // adds.
  if (!watcher_.files().contains(file) && QFileInfo::exists(file)) watcher_.addPath(file);
  if (!watcher_.files().contains(file + ".pending") && QFileInfo::exists(file + ".pending"))
    watcher_.addPath(file + ".pending");
  const THistoryReadResult r = log_.ReadMore(PendingLogLines(log_.Path()));
  // Chart and counts are brought in line with what log_ holds after the failed read before the box
  // opens.
  if (r.status == THistoryReadStatus::OutOfMemory) {
    plot_->ShowLog(&log_);
    UpdateStatus();
    ShowMessage("Cannot read " + log_.Path() + ": " + r.error);
    return;
  }
  if (r.status != THistoryReadStatus::Ok) return;  // gone for now; the folder's watch brings it back
  // The first good read of a log that was waited for: the file now exists, so the watches are set
  // again to include it, and the chart starts from the beginning.
  if (waiting_) {
    waiting_ = false;
    Watch();
    plot_->ShowLog(&log_);
  } else if (r.restarted) {
    plot_->ShowLog(&log_);
  } else if (r.newRecords > 0 || r.firstMoved != SIZE_MAX) {
    // A view of everything stays a view of everything; a view that showed
    // the newest record moves along to keep showing it.
    const size_t old = log_.Count() - static_cast<size_t>(r.newRecords);
    // log_ already holds the new records here, so old - 1 is the record that was newest before
    // this read. The end of a view is exclusive: with that record at minute 1000, a view to 1001
    // shows it and one to 1000 does not. Both flags are taken before the chart changes.
    const bool atEnd = old == 0 || plot_->ViewTo() > log_.Minute(old - 1);
    const bool all = atEnd && (old == 0 || plot_->ViewFrom() <= log_.Minute(0));
    plot_->TakeNewRecords(r.firstMoved);
    if (all) {
      plot_->ShowAll();
    } else if (atEnd) {
      const int64_t span = plot_->ViewTo() - plot_->ViewFrom();
      const int64_t end = log_.Minute(log_.Count() - 1) + 1;
      // Keeps the width and only ever moves forward. A view [400, 1001) that gets a record at
      // minute 1003 becomes [403, 1004); a record that falls inside the view leaves it in place.
      if (end > plot_->ViewTo()) plot_->ShowMinutes(end - span, end);
    }
  }
  UpdateStatus();
  if (skippedView_ && skippedView_->isVisible()) ShowSkippedLines();
}

// The test for an empty run list keeps the unsigned size() - 1 from wrapping round to a huge
// number; three entries show as 2 runs.
QString THistoryWindow::StatusText() const {
  if (waiting_)
    return QString("No data log yet at %1: waiting for Tavlo's first records")
        .arg(QFileInfo(QString::fromStdString(log_.Path())).absoluteFilePath());
  // Run 0 holds the records before any header; it is no run of its own.
  QString text = QString("%1 records, %2 runs, %3 lines skipped")
                     .arg(log_.Count())
                     .arg(log_.Runs().empty() ? 0 : log_.Runs().size() - 1)
                     .arg(log_.SkippedCount());
  if (const std::string channels = SkippedByChannelText(log_); !channels.empty())
    text += " (" + QString::fromStdString(channels) + ")";
  return text;
}

void THistoryWindow::UpdateStatus() { counts_->setText(StatusText()); }

// An empty text means success at each step, so a path that CheckOutputs objects to never reaches
// the writer. Everything is asked for as the full range of int64_t minutes.
bool THistoryWindow::ExportCsv(const std::string& path, bool visibleOnly) {
  std::string why = CheckOutputs(log_.Path(), {path});
  if (why.empty())
    why = visibleOnly ? WriteHistoryCsv(log_, plot_->ViewFrom(), plot_->ViewTo(), path)
                      : WriteHistoryCsv(log_, INT64_MIN, INT64_MAX, path);
  if (why.empty()) return true;
  ShowMessage("Cannot write " + path + ": " + why);
  return false;
}

bool THistoryWindow::ExportPng(const std::string& path) {
  std::string why = CheckOutputs(log_.Path(), {path});
  // No size is given, so the picture has the widget's present size and shows the current view.
  if (why.empty()) why = WriteHistoryPng(*plot_, path);
  if (why.empty()) return true;
  ShowMessage("Cannot write " + path + ": " + why);
  return false;
}

void THistoryWindow::ShowSkippedLines() {
  if (!skippedView_) {
    // Made at the first call and reused after that. The Window flag gives it a frame of its own,
    // while this window stays its parent and deletes it.
    skippedView_ = new QPlainTextEdit(this);
    skippedView_->setWindowFlag(Qt::Window);
    skippedView_->setReadOnly(true);
    skippedView_->setLineWrapMode(QPlainTextEdit::NoWrap);
    skippedView_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    skippedView_->resize(700, 400);
  }
  skippedView_->setWindowTitle(QString("%1 - skipped lines").arg(KHistoryTitle));
  QString text;
  if (log_.SkippedCount() == 0) text = "No line was skipped.\n";
  for (const THistorySkipped& s : log_.Skipped())
    text += QString("line %1: %2\n").arg(s.line).arg(ShownText(s.text));
  // The log can count more skipped lines than it keeps: 1200 counted and 1000 kept end the list
  // with "... and 200 more".
  if (log_.SkippedCount() > static_cast<int64_t>(log_.Skipped().size()))
    text += QString("... and %1 more\n").arg(log_.SkippedCount() - static_cast<int64_t>(log_.Skipped().size()));
  skippedView_->setPlainText(text);
  skippedView_->show();
}

void THistoryWindow::ChooseAndOpen() {
  const QString path = QFileDialog::getOpenFileName(this, "Open data log", QString(), "Text files (*.txt);;All files (*)");
  // The path is empty when the dialog was cancelled; the log on show then stays.
  if (!path.isEmpty()) OpenLog(path.toStdString());
}

void THistoryWindow::ChooseAndExportCsv(bool visibleOnly) {
  const QString path = QFileDialog::getSaveFileName(this, "Export CSV", "history.csv", "CSV files (*.csv)");
  if (!path.isEmpty()) ExportCsv(path.toStdString(), visibleOnly);
}

void THistoryWindow::ChooseAndExportPng() {
  const QString path = QFileDialog::getSaveFileName(this, "Export PNG", "history.png", "PNG images (*.png)");
  if (!path.isEmpty()) ExportPng(path.toStdString());
}

}  // namespace tavlo
