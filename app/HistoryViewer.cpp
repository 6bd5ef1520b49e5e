/*
 * Finds the tavlo-history program, taking a copy beside the executable before one on the PATH, and
 * starts it detached on a log, turning a failure into text.
 */
#include "app/HistoryViewer.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include "platform/Paths.h"

namespace tavlo {

QString FindHistoryViewer() {
  const QString beside = QString::fromStdString(ExeDir()) + "tavlo-history";
  if (QFileInfo(beside).isExecutable()) return beside;
  return QStandardPaths::findExecutable("tavlo-history");
}

std::string StartHistoryViewer(const std::string& logPath) {
  const QString viewer = FindHistoryViewer();
  if (viewer.isEmpty()) return "The history viewer tavlo-history was not found beside tavlo or on the PATH.";
  // The arguments go as a list, so a log path with spaces stays one argument.
  if (!QProcess::startDetached(viewer, {"--follow", QString::fromStdString(logPath)}))
    return "The history viewer " + viewer.toStdString() + " could not be started.";
  return std::string();
}

}  // namespace tavlo
