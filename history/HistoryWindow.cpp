/*
 * Shows one or more data logs in a chart and keeps them current as they grow. logs_ owns the logs,
 * and the plot, exports and status text are fed from it. OpenLogs fills it from scratch; after
 * that a watcher signal leads to ReadAppended, which looks for new device folders, reads what each
 * log gained, and either hands the plot the changed records or rebuilds it. An entry with an empty
 * path is a placeholder for having no log, which Paths, Watch and ReadAppended pass over.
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
  // Menu and toolbar share one QAction, so the shortcut is registered once and both entries behave
  // alike.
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
  // Log() reads entry 0 by default, so the window starts with an empty log instead of an empty
  // list.
  logs_.push_back(TOpenLog{KMainDevice, std::string(), std::make_unique<THistoryLog>(), false});
  plot_->ShowAll();
  plot_->setFocus();
  UpdateStatus();
}

bool THistoryWindow::OpenLog(const std::string& path) { return OpenLogs({path}); }

// An empty result means read or waited for; a caller that must tell the two apart looks at
// open.waiting as well. Only a file that does not exist is waited for: one that is there but
// unreadable gives its reason.
std::string THistoryWindow::Load(TOpenLog& open) {
  const THistoryReadResult r = open.log->Open(open.path);
  // The journal's lines go in right after the log's own, so readings not yet flushed show from the
  // start.
  if (r.status == THistoryReadStatus::Ok) open.log->ReadMore(PendingLogLines(open.path));
  // A first run: Tavlo has not written this log yet.
  open.waiting = r.status == THistoryReadStatus::Unreadable && !QFileInfo::exists(QString::fromStdString(open.path));
  return r.status == THistoryReadStatus::Ok || open.waiting ? std::string() : r.error;
}

// Replaces whatever was open. A log that fails to load still gets its entry, so that later changes
// to it are followed, and the reasons are gathered into one box shown after the window is up to
// date. A log that is waited for makes the result false but adds nothing to that box.
bool THistoryWindow::OpenLogs(const std::vector<std::string>& args) {
  folders_.clear();
  for (const std::string& a : args)
    if (QFileInfo(QString::fromStdString(a)).isDir()) folders_.push_back(a);
  logs_.clear();
  std::string failures;
  bool allRead = true;
  for (THistoryLogPath& p : HistoryLogPaths(args)) {
    TOpenLog open{p.device, p.path, std::make_unique<THistoryLog>(), false};
    const std::string why = Load(open);
    allRead = allRead && why.empty() && !open.waiting;
    if (!why.empty()) failures += (failures.empty() ? "" : "\n") + ("Cannot read " + open.path + ": " + why);
    logs_.push_back(std::move(open));
  }
  if (logs_.empty()) logs_.push_back(TOpenLog{KMainDevice, std::string(), std::make_unique<THistoryLog>(), false});
  // One log is titled by its path, and several from a single argument by that argument, the
  // folder. Several arguments leave the title empty here, and the paths are joined instead.
  QString title = QString::fromStdString(logs_.size() == 1 ? logs_[0].path : args.size() == 1 ? args[0] : std::string());
  if (title.isEmpty())
    for (const TOpenLog& l : logs_) title += (title.isEmpty() ? "" : ", ") + QString::fromStdString(l.path);
  setWindowTitle(QString("%1 - %2").arg(KHistoryTitle, title));
  plot_->ShowLogs(Sources());
  Watch();
  UpdateStatus();
  if (skippedView_) ShowSkippedLines();
  if (!failures.empty()) ShowMessage(failures);
  return allRead;
}

bool THistoryWindow::Waiting() const {
  for (const TOpenLog& l : logs_)
    if (l.waiting) return true;
  return false;
}

// The sources carry bare pointers to logs that logs_ owns, so they are good only while those
// entries live. Growing logs_ does no harm, as moving an entry leaves its log where it is on the
// heap.
std::vector<THistorySource> THistoryWindow::Sources() const {
  std::vector<THistorySource> sources;
  for (const TOpenLog& l : logs_) sources.push_back({l.device, l.log.get()});
  return sources;
}

std::vector<std::string> THistoryWindow::Paths() const {
  std::vector<std::string> paths;
  for (const TOpenLog& l : logs_)
    if (!l.path.empty()) paths.push_back(l.path);
  return paths;
}

// Builds the watch lists anew from logs_ and folders_, so paths of logs no longer open drop out.
// The emptiness checks are there because Qt warns when asked to remove an empty list.
void THistoryWindow::Watch() {
  if (!watcher_.files().isEmpty()) watcher_.removePaths(watcher_.files());
  if (!watcher_.directories().isEmpty()) watcher_.removePaths(watcher_.directories());
  for (const TOpenLog& l : logs_) {
    if (l.path.empty()) continue;
    const QFileInfo info(QString::fromStdString(l.path));
    if (info.exists()) watcher_.addPath(info.absoluteFilePath());
    // A reading is synced to the journal beside the log as it is made; the
    // log takes it at the next flush, up to 30 cycles later.
    const QFileInfo journal(info.absoluteFilePath() + ".pending");
    if (journal.exists()) watcher_.addPath(journal.absoluteFilePath());
    // The folder is watched even when the log is missing, as that is how its creation is noticed.
    // Several logs may share a folder, which is added once.
    if (!watcher_.directories().contains(info.absolutePath())) watcher_.addPath(info.absolutePath());
  }
  WatchDeviceFolders();
}

void THistoryWindow::WatchDeviceFolders() {
  // A device that gets its folder later shows as a change of the working
  // folder; its log, written into that folder after, as a change of it.
  for (const std::string& f : folders_) {
    const QDir work(QString::fromStdString(f));
    QStringList dirs{work.absolutePath()};
    for (const QString& sub : work.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
      if (IsHistoryDeviceName(sub.toStdString())) dirs.push_back(work.absoluteFilePath(sub));
    for (const QString& dir : dirs)
      if (!watcher_.directories().contains(dir)) watcher_.addPath(dir);
  }
}

// Appends logs found in the followed folders since the last look. New ones go to the end, so
// entries already there keep their index and name.
bool THistoryWindow::TakeNewDevices() {
  bool added = false;
  for (const std::string& folder : folders_)
    for (const THistoryLogPath& p : HistoryDeviceFolders(folder)) {
      // Compared by resolved path, so a log opened under another spelling or through a link is not
      // taken twice.
      const QString canonical = QFileInfo(QString::fromStdString(p.path)).canonicalFilePath();
      bool known = false;
      for (const TOpenLog& l : logs_)
        known = known || QFileInfo(QString::fromStdString(l.path)).canonicalFilePath() == canonical;
      if (known) continue;
      std::string name = p.device;
      // Tries the plain name first, then freezer-2, freezer-3 and so on until no open log has it.
      for (int n = 2;; ++n) {
        bool taken = false;
        for (const TOpenLog& l : logs_) taken = taken || l.device == name;
        if (!taken) break;
        name = p.device + "-" + std::to_string(n);
      }
      TOpenLog open{name, p.path, std::make_unique<THistoryLog>(), false};
      Load(open);
      logs_.push_back(std::move(open));
      added = true;
    }
  return added;
}

// Works in a fixed order: note where the view stands against the old records, take up new devices,
// read every log, then update the plot once. The view must be judged before reading, since new
// records would move the end it is compared with.
void THistoryWindow::ReadAppended() {
  // Where the logs stood, for the view to keep up with them.
  bool any = false;
  int64_t oldFirst = INT64_MAX, oldLast = INT64_MIN;
  for (const TOpenLog& l : logs_)
    if (l.log->Count() > 0) {
      any = true;
      oldFirst = std::min(oldFirst, l.log->Minute(0));
      oldLast = std::max(oldLast, l.log->Minute(l.log->Count() - 1));
    }
  // The view's end is exclusive: with records at minutes 100 to 500, a view of 100 to 501 is at
  // the end and shows all, while one of 200 to 501 is only at the end. With no records both hold,
  // so the first ones to arrive are shown in full.
  const bool atEnd = !any || plot_->ViewTo() > oldLast;
  const bool all = atEnd && (!any || plot_->ViewFrom() <= oldFirst);

  // Watching comes before looking: a log written into a new folder just after the look still
  // raises a signal.
  WatchDeviceFolders();
  bool rebuild = TakeNewDevices();
  bool grew = false;
  std::string failures;
  // The index is the log's place in logs_, which is also its place in Sources(), so the plot can
  // match it.
  std::vector<std::pair<size_t, size_t>> moved;  // log, first moved record
  for (size_t n = 0; n < logs_.size(); ++n) {
    TOpenLog& l = logs_[n];
    if (l.path.empty()) continue;
    // A replaced file drops out of the watch list; take it up again.
    const QString file = QFileInfo(QString::fromStdString(l.path)).absoluteFilePath();
    if (!watcher_.files().contains(file) && QFileInfo::exists(file)) watcher_.addPath(file);
    if (!watcher_.files().contains(file + ".pending") && QFileInfo::exists(file + ".pending"))
      watcher_.addPath(file + ".pending");
    const THistoryReadResult r = l.log->ReadMore(PendingLogLines(l.path));
    // The plot is built again from what the log holds now, and the other logs are still read.
    if (r.status == THistoryReadStatus::OutOfMemory) {
      rebuild = true;
      failures += (failures.empty() ? "" : "\n") + ("Cannot read " + l.path + ": " + r.error);
      continue;
    }
    if (r.status != THistoryReadStatus::Ok) continue;  // gone for now; the folder's watch brings it back
    // The first successful reading of a waited-for log ends the wait. It calls for a rebuild, not
    // an addition to what the plot already has.
    if (l.waiting) {
      l.waiting = false;
      rebuild = true;
    } else if (r.restarted) {
      rebuild = true;
    } else if (r.newRecords > 0 || r.firstMoved != SIZE_MAX) {
      moved.emplace_back(n, r.firstMoved);
      grew = grew || r.newRecords > 0;
    }
  }
  if (rebuild) {
    Watch();
    // Read before ShowLogs, so that the old range can be put back after it.
    const int64_t from = plot_->ViewFrom(), to = plot_->ViewTo();
    plot_->ShowLogs(Sources());
    // A log begun anew, or one more log: the view of everything shows all
    // of them; another view stays where it was.
    if (logs_.size() > 1 && !all) plot_->ShowMinutes(from, to);
  } else {
    for (const auto& [n, firstMoved] : moved) plot_->TakeNewRecords(n, firstMoved);
    if (!moved.empty()) {
      // A view of everything stays a view of everything; a view that showed
      // the newest record moves along to keep showing it.
      int64_t newest = INT64_MIN;
      for (const TOpenLog& l : logs_)
        if (l.log->Count() > 0) newest = std::max(newest, l.log->Minute(l.log->Count() - 1));
      if (all) {
        plot_->ShowAll();
      } else if (atEnd && grew) {
        // Keeps the width and shifts the range: a view of 440 to 501 with a newest record at 510
        // becomes 450 to 511. A view that already reaches past the newest record stays put.
        const int64_t span = plot_->ViewTo() - plot_->ViewFrom();
        const int64_t end = newest + 1;
        if (end > plot_->ViewTo()) plot_->ShowMinutes(end - span, end);
      }
    }
  }
  UpdateStatus();
  // ShowSkippedLines also shows its window, so without the visibility test each append would
  // reopen one the user had closed.
  if (skippedView_ && skippedView_->isVisible()) ShowSkippedLines();
  if (!failures.empty()) ShowMessage(failures);
}

QString THistoryWindow::StatusText() const {
  if (logs_.size() == 1 && logs_[0].waiting)
    return QString("No data log yet at %1: waiting for Tavlo's first records")
        .arg(QFileInfo(QString::fromStdString(logs_[0].path)).absoluteFilePath());
  // Run 0 holds the records before any header; it is no run of its own.
  size_t records = 0, runs = 0;
  int64_t skipped = 0;
  for (const TOpenLog& l : logs_) {
    records += l.log->Count();
    // Three entries count as two runs. The empty case is caught first, as size() - 1 would wrap
    // around to a huge number.
    runs += l.log->Runs().empty() ? 0 : l.log->Runs().size() - 1;
    skipped += l.log->SkippedCount();
  }
  QString text = QString("%1 records, %2 runs, %3 lines skipped").arg(records).arg(runs).arg(skipped);
  if (logs_.size() > 1) text += QString(" in %1 logs").arg(logs_.size());
  for (const TOpenLog& l : logs_) {
    const QString who = logs_.size() > 1 ? ShownText(l.device) + " " : QString();
    if (const std::string channels = SkippedByChannelText(*l.log); !channels.empty())
      text += " (" + who + QString::fromStdString(channels) + ")";
    if (logs_.size() > 1 && l.waiting) text += "; waiting for " + ShownText(l.device) + "'s first records";
  }
  return text;
}

void THistoryWindow::UpdateStatus() { counts_->setText(StatusText()); }

// why stays empty as long as nothing has failed. The output is checked against the open logs
// first, and writing starts only if that check has no objection.
bool THistoryWindow::ExportCsv(const std::string& path, bool visibleOnly) {
  std::string why = CheckOutputs(Paths(), {path});
  if (why.empty())
    why = visibleOnly ? WriteHistoryCsv(Sources(), plot_->ViewFrom(), plot_->ViewTo(), path)
                      : WriteHistoryCsv(Sources(), INT64_MIN, INT64_MAX, path);
  if (why.empty()) return true;
  ShowMessage("Cannot write " + path + ": " + why);
  return false;
}

bool THistoryWindow::ExportPng(const std::string& path) {
  std::string why = CheckOutputs(Paths(), {path});
  if (why.empty()) why = WriteHistoryPng(*plot_, path);
  if (why.empty()) return true;
  ShowMessage("Cannot write " + path + ": " + why);
  return false;
}

void THistoryWindow::ShowSkippedLines() {
  if (!skippedView_) {
    skippedView_ = new QPlainTextEdit(this);
    // With a parent it would otherwise be drawn inside the main window; the parent still deletes
    // it.
    skippedView_->setWindowFlag(Qt::Window);
    skippedView_->setReadOnly(true);
    skippedView_->setLineWrapMode(QPlainTextEdit::NoWrap);
    skippedView_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    skippedView_->resize(700, 400);
  }
  skippedView_->setWindowTitle(QString("%1 - skipped lines").arg(KHistoryTitle));
  QString text;
  int64_t skipped = 0;
  for (const TOpenLog& l : logs_) {
    const THistoryLog& log = *l.log;
    skipped += log.SkippedCount();
    // With several logs each line says whose it is.
    const QString who = logs_.size() > 1 ? ShownText(l.device) + ": " : QString();
    for (const THistorySkipped& s : log.Skipped())
      text += QString("%1line %2: %3\n").arg(who).arg(s.line).arg(ShownText(s.text));
    // The count can exceed the lines the log keeps: 1200 skipped with 1000 kept ends in "... and
    // 200 more".
    if (log.SkippedCount() > static_cast<int64_t>(log.Skipped().size()))
      text += QString("%1... and %2 more\n").arg(who).arg(log.SkippedCount() - static_cast<int64_t>(log.Skipped().size()));
  }
  if (skipped == 0) text = "No line was skipped.\n";
  skippedView_->setPlainText(text);
  skippedView_->show();
}

void THistoryWindow::ChooseAndOpen() {
  const QStringList paths =
      QFileDialog::getOpenFileNames(this, "Open data logs", QString(), "Text files (*.txt);;All files (*)");
  std::vector<std::string> args;
  for (const QString& p : paths) args.push_back(p.toStdString());
  // A cancelled dialog gives no paths, and OpenLogs with none would close the logs now shown.
  if (!args.empty()) OpenLogs(args);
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
