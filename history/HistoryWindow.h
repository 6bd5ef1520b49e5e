#pragma once
// The viewer's window: the chart of one data log or of several devices' logs
// together, the views of the whole time, the last day and the last week,
// exports, and the lines that were skipped.
// The logs are followed: whatever Tavlo appends shows up as it arrives, and a
// working folder's device folders that get a log later are taken up as they
// do. A log that is not there yet (a first run) is waited for: the window
// says where it looks, and shows the log as soon as Tavlo writes it.
#include <QFileSystemWatcher>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPointer>
#include <memory>
#include <string>
#include <vector>

#include "history/HistoryLog.h"
#include "history/HistoryPlot.h"
#include "history/HistorySources.h"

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
  // The same for each log that files and working folders name (see
  // HistorySources.h). True when every one was read.
  bool OpenLogs(const std::vector<std::string>& args);
  // Whether a log is waited for.
  bool Waiting() const;
  // Takes what was appended to the logs since they were last read.
  void ReadAppended();

  // Exports, never over the log itself; a failure is reported in a box and
  // leaves the file as it was. True when written.
  bool ExportCsv(const std::string& path, bool visibleOnly);
  bool ExportPng(const std::string& path);
  // The skipped lines with their line numbers, in a window of their own.
  void ShowSkippedLines();

  THistoryPlot* Plot() { return plot_; }
  // The logs shown, in the order of the arguments; the first when unsaid.
  size_t LogCount() const { return logs_.size(); }
  const THistoryLog& Log(size_t i = 0) const { return *logs_[i].log; }
  const std::string& Device(size_t i) const { return logs_[i].device; }
  QString StatusText() const;
  QPlainTextEdit* SkippedView() { return skippedView_; }

private:
  struct TOpenLog {
    std::string device, path;
    std::unique_ptr<THistoryLog> log;
    bool waiting = false;
  };
  // Reads a log from its start; the reason when it cannot be read.
  std::string Load(TOpenLog& open);
  std::vector<THistorySource> Sources() const;
  std::vector<std::string> Paths() const;
  // Device folders of the followed working folders that have a log now.
  bool TakeNewDevices();
  void UpdateStatus();
  void Watch();
  void WatchDeviceFolders();
  void ChooseAndOpen();
  void ChooseAndExportCsv(bool visibleOnly);
  void ChooseAndExportPng();

  std::vector<TOpenLog> logs_;
  std::vector<std::string> folders_;  // working folders named, followed for new devices
  THistoryPlot* plot_;
  QLabel* counts_;
  QLabel* hover_;
  QFileSystemWatcher watcher_;
  QPointer<QPlainTextEdit> skippedView_;
};

}  // namespace tavlo
