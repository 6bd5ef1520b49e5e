#include "alert/AlertRunner.h"

#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <atomic>

#include "platform/TestSeams.h"

namespace tavlo {

namespace {
std::atomic<int> g_limitMs{KAlertRunLimitMs};
std::atomic<int> g_graceMs{KAlertKillGraceMs};

// The first line of a command's output is kept up to this many bytes.
constexpr qsizetype KFirstLineMax = 300;

std::string LimitText(int ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string Iso(const TDateTime& t) {
  if (!t.isValid()) return std::string();
  return t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate).toStdString();
}
}  // namespace

void SetAlertRunLimitMsForTests(int limitMs, int graceMs) {
  g_limitMs = limitMs > 0 ? limitMs : KAlertRunLimitMs;
  g_graceMs = graceMs > 0 ? graceMs : KAlertKillGraceMs;
}

struct TAlertRunner::TRun {
  QProcess process;
  std::string what;
  QByteArray firstLine;
  bool lineDone = false;
  bool ended = false;  // the time limit ended it
};

TAlertRunner::TAlertRunner(std::string commandLine, TSay say)
    : commandLine_(std::move(commandLine)), say_(std::move(say)) {
  const QStringList words = QProcess::splitCommand(QString::fromLocal8Bit(commandLine_));
  if (!words.isEmpty()) {
    program_ = words.first();
    arguments_ = words.mid(1);
  }
}

TAlertRunner::~TAlertRunner() {
  for (TRun* run : running_) {
    QObject::disconnect(&run->process, nullptr, nullptr, nullptr);
    const qint64 pid = run->process.processId();
    if (pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
    run->process.kill();
    run->process.waitForFinished(1000);
    delete run;
  }
}

std::vector<std::pair<std::string, std::string>> TAlertRunner::Environment(const TAlertEvent& e) {
  const auto utf8 = [](const std::string& latin1) {
    return QString::fromLatin1(latin1.data(), static_cast<qsizetype>(latin1.size())).toUtf8().toStdString();
  };
  return {{"TAVLO_ALERT", e.raised ? "raised" : "cleared"},
          {"TAVLO_KIND", AlertKindWord(e.kind)},
          {"TAVLO_CHANNEL", e.channel >= 0 ? std::to_string(e.channel) : std::string()},
          {"TAVLO_NAME", utf8(e.name)},
          {"TAVLO_VALUE", utf8(e.value)},
          {"TAVLO_UNIT", utf8(e.unit)},
          {"TAVLO_LIMIT", utf8(e.limit)},
          {"TAVLO_SINCE", Iso(e.since)},
          {"TAVLO_URL", utf8(UrlWithoutCredentials(e.url))},
          {"TAVLO_TEXT", utf8(e.text)},
          {"TAVLO_DEVICE", e.device.empty() ? std::string("main") : e.device}};
}

void TAlertRunner::Run(const TAlertEvent& event) {
  if (program_.isEmpty()) return;
  if (waiting_.size() >= KAlertWaitMax) {
    say_("An alert command was dropped, " + std::to_string(KAlertWaitMax) +
         " were waiting already: the one for \"" + waiting_.front().what + "\"");
    waiting_.pop_front();
  }
  waiting_.push_back({Environment(event), event.text});
  StartNext();
}

void TAlertRunner::StartNext() {
  while (!waiting_.empty() && Running() < KAlertRunMax) {
    TJob job = std::move(waiting_.front());
    waiting_.pop_front();
    auto* run = new TRun;
    run->what = job.what;
    QProcess& p = run->process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [name, value] : job.env) env.insert(QString::fromLatin1(name), QString::fromUtf8(value));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setStandardInputFile(QProcess::nullDevice());
    // A group of its own, so that ending it ends whatever it started too.
    p.setChildProcessModifier([] { ::setpgid(0, 0); });
    QObject::connect(&p, &QProcess::readyRead, &p, [run] {
      const QByteArray bytes = run->process.readAll();
      if (run->lineDone) return;
      const qsizetype nl = bytes.indexOf('\n');
      run->firstLine += nl < 0 ? bytes : bytes.left(nl);
      if (nl >= 0 || run->firstLine.size() >= KFirstLineMax) run->lineDone = true;
      run->firstLine.truncate(KFirstLineMax);
    });
    QObject::connect(&p, &QProcess::finished, &p, [this, run] { Finished(run); });
    QObject::connect(&p, &QProcess::errorOccurred, &p, [this, run](QProcess::ProcessError error) {
      if (error == QProcess::FailedToStart) Finished(run);
    });
    const int limit = g_limitMs.load();
    const int grace = g_graceMs.load();
    QTimer::singleShot(limit, Qt::PreciseTimer, &p, [run, grace] {
      const qint64 pid = run->process.processId();
      if (pid <= 0) return;
      run->ended = true;
      ::kill(-static_cast<pid_t>(pid), SIGTERM);
      QTimer::singleShot(grace, Qt::PreciseTimer, &run->process, [run] {
        const qint64 pid = run->process.processId();
        if (pid > 0) ::kill(-static_cast<pid_t>(pid), SIGKILL);
      });
    });
    running_.push_back(run);
    mostRunning_ = std::max(mostRunning_, Running());
    p.start(program_, arguments_);
  }
}

void TAlertRunner::Finished(TRun* run) {
  const auto it = std::find(running_.begin(), running_.end(), run);
  if (it == running_.end()) return;  // failed to start, then finished: said once
  running_.erase(it);
  QProcess& p = run->process;
  const std::string command = "The alert command \"" + commandLine_ + "\"";
  const std::string line = run->firstLine.trimmed().toStdString();
  const std::string output = line.empty() ? std::string() : ": " + line;
  const std::string forWhat = " (for \"" + run->what + "\")";
  if (p.error() == QProcess::FailedToStart)
    say_(command + " could not be started: " + p.errorString().toStdString() + forWhat);
  else if (run->ended)
    say_(command + " ran longer than " + LimitText(g_limitMs.load()) + " and was ended" + forWhat + output);
  else if (p.exitStatus() == QProcess::CrashExit)
    say_(command + " was ended by a signal" + forWhat + output);
  else if (p.exitCode() != 0)
    say_(command + " failed with exit status " + std::to_string(p.exitCode()) + forWhat + output);
  QObject::disconnect(&p, nullptr, nullptr, nullptr);
  // Not from inside the process's own signal.
  QTimer::singleShot(0, [run] { delete run; });
  StartNext();
}

}  // namespace tavlo
