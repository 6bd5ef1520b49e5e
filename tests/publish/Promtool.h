#pragma once
// Prometheus's own checker, run on what Tavlo publishes and ships. Tests
// that need it skip where it is not installed (tools/setup.sh installs it).
#include <QProcess>
#include <QStandardPaths>
#include <string>

namespace tavlo::test {

struct TPromtool {
  int code = -1;
  std::string out;  // stdout and stderr together
};

inline bool HavePromtool() { return !QStandardPaths::findExecutable("promtool").isEmpty(); }

inline TPromtool Promtool(const QStringList& args, const std::string& input = std::string()) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start("promtool", args);
  if (!p.waitForStarted(10000)) return {-1, "promtool did not start"};
  p.write(input.data(), static_cast<qint64>(input.size()));
  p.closeWriteChannel();
  if (!p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished();
    return {-1, "promtool timed out"};
  }
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll().toStdString()};
}

}  // namespace tavlo::test
