#pragma once
// The viewer's window: the chart of one data log, the views of the whole log,
// its last day and its last week, exports, and the lines that were skipped.
// The log is followed: whatever Tavlo appends shows up as it arrives. A log
// that is not there yet (a first run) is waited for: the window says where
// it looks, and shows the log as soon as Tavlo writes it.
#include <QFileSystemWatcher>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPointer>
#include <string>

#include "history/HistoryLog.h"
#include "history/HistoryPlot.h"

class QLabel;

namespace tavlo {

inline constexpr const char* KHistoryTitle = "Tavlo history";

class THistoryWindow : public QMainWindow {
  Q_OBJECT
public:
  explicit THistoryWindow(QWidget* parent = nullptr);

  // Reads the log and shows all of it; a file that cannot be read is
  // reported in a box and leaves the window empty; one that does not exist
  // yet is waited for. True when it was read.
  bool OpenLog(const std::string& path);
  bool Waiting() const { return waiting_; }
  // Takes what was appended to the log since it was last read.
  void ReadAppended();

  // Exports, never over the log itself; a failure is reported in a box and
  // leaves the file as it was. True when written.
  bool ExportCsv(const std::string& path, bool visibleOnly);
  bool ExportPng(const std::string& path);
  // The skipped lines with their line numbers, in a window of their own.
  void ShowSkippedLines();

  THistoryPlot* Plot() { return plot_; }
  const THistoryLog& Log() const { return log_; }
  QString StatusText() const;
  QPlainTextEdit* SkippedView() { return skippedView_; }

private:
  void UpdateStatus();
  void Watch();
  void ChooseAndOpen();
  void ChooseAndExportCsv(bool visibleOnly);
  void ChooseAndExportPng();

  THistoryLog log_;
  THistoryPlot* plot_;
  QLabel* counts_;
  QLabel* hover_;
  QFileSystemWatcher watcher_;
  QPointer<QPlainTextEdit> skippedView_;
  bool waiting_ = false;
};

}  // namespace tavlo
