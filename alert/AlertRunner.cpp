/*
 * Starts the user's command for an alert and follows it to its end without blocking the event
 * loop. Run queues a job, StartNext fills the free places, and Start spawns the command in its own
 * process group with a pipe for its output and a pidfd that tells of its end. From there the
 * notifiers and timers call ReadOutput, Exited, Limit and Grace, and Forget removes the record. A
 * run stays listed after its command has ended, unreaped, so that its group number stays valid for
 * signalling whatever it left behind.
 */
#include "alert/AlertRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/TestSeams.h"

extern char** environ;

namespace tavlo {

namespace {
// Read when a timer is started, so a change made for tests holds for timers started afterwards.
std::atomic<int> g_limitMs{KAlertRunLimitMs};
std::atomic<int> g_graceMs{KAlertKillGraceMs};

// The first line of a command's output is said up to this many bytes.
constexpr qsizetype KFirstLineMax = 300;

// 30000 gives "30 s", while 1500 stays "1500 ms" so that nothing is rounded away.
std::string LimitText(int ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string Iso(const TDateTime& t) {
  if (!t.isValid()) return std::string();
  // Qt writes a local time in ISO form without its offset. Converting to a fixed offset first
  // makes the offset part of the text.
  return t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODate).toStdString();
}

// Why a path cannot be started, or empty.
std::string NotRunnable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::string(std::strerror(errno));
  // Tested before access(), because a directory normally has the execute bit and would pass as
  // runnable.
  if (!S_ISREG(st.st_mode)) return "not a file";
  if (::access(path.c_str(), X_OK) != 0) return "not executable: " + std::string(std::strerror(errno));
  // Started without a shell, a file must be a program or a script that
  // names its interpreter.
  char head[4] = {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  const ssize_t n = fd >= 0 ? ::read(fd, head, sizeof head) : -1;
  if (fd >= 0) ::close(fd);
  if (n < 0) return std::string();  // unreadable but executable: the system decides
  const std::string_view h(head, static_cast<size_t>(n));
  // The literal is split because "\x7FE" would be read as one longer hex escape. An empty file
  // gives an empty view and is refused here as well.
  if (!h.starts_with("#!") && h != std::string_view("\x7F" "ELF", 4))
    return "not a program (no #! line naming its interpreter)";
  return std::string();
}

// Setting the descriptor to -1 makes a second call harmless, and keeps a number the system has
// since given out again from being closed.
void Close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

void SetAlertRunLimitMsForTests(int limitMs, int graceMs) {
  g_limitMs = limitMs > 0 ? limitMs : KAlertRunLimitMs;
  g_graceMs = graceMs > 0 ? graceMs : KAlertKillGraceMs;
}

// Finds the program a command line would start. A name with a slash is returned even when it
// cannot be run, with the reason in why; a name searched on the PATH comes back empty when nothing
// fits. Callers must therefore look at both results.
std::string AlertProgramPath(const std::string& commandLine, std::string& why) {
  why.clear();
  const QStringList words = QProcess::splitCommand(QString::fromLocal8Bit(commandLine));
  if (words.isEmpty()) {
    why = "no command given";
    return std::string();
  }
  const std::string program = words.first().toLocal8Bit().toStdString();
  if (program.find('/') != std::string::npos) {
    why = NotRunnable(program);
    return program;
  }
  const char* pathVar = std::getenv("PATH");
  const std::string path = pathVar && *pathVar ? pathVar : "/usr/local/bin:/usr/bin:/bin";
  std::string firstWhy;
  // The bound includes path.size() so that an empty entry after a last colon is visited. For
  // "/bin:" the second round starts at 5, finds an empty entry and tries the current directory.
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(at, end - at);
    at = end + 1;
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0) continue;
    const std::string w = NotRunnable(candidate);
    if (w.empty()) return candidate;
    // The search goes on past a file that cannot be run, as a later directory may have a good one.
    // The first such file is named if none does, which tells the user more than "not found".
    if (firstWhy.empty()) firstWhy = candidate + ": " + w;
  }
  why = firstWhy.empty() ? "not found on the PATH (" + path + ")" : firstWhy;
  return std::string();
}

std::string WholeUrl(const std::string& url) {
  if (url.empty() || url.find("://") != std::string::npos) return url;
  return "http://" + url;
}

// Variables meant for this process alone: the service manager's notification, watchdog and socket
// ones, and Qt's. Inherited TAVLO_ names are dropped too, so they cannot stand beside the ones
// Environment adds.
bool TAlertRunner::Withheld(std::string_view name) {
  return name == "NOTIFY_SOCKET" || name.starts_with("WATCHDOG_") || name.starts_with("LISTEN_") ||
         name.starts_with("QT_") || name.starts_with("TAVLO_");
}

// One started command and all that is needed to end it. The record owns the pipe's reading end and
// the pidfd, and its callbacks hold a plain pointer to it, so it must stay at one address and
// outlive any signal being delivered.
struct TAlertRunner::TRun {
  pid_t pid = -1;
  int pidfd = -1;
  int out = -1;  // the pipe's reading end, -1 once closed
  std::unique_ptr<QSocketNotifier> exitNote, outNote;
  QByteArray output;  // at most KAlertOutputMax bytes
  bool outputCut = false;
  bool exited = false;
  bool overLimit = false;  // still running when its time was up
  bool graceDone = false;  // SIGKILL sent to its group
  siginfo_t status{};
  std::string what;
  QTimer limit, grace;

  // Takes what the pipe holds now, up to the limit; then the pipe is closed.
  // One byte more than the room is asked for: it tells a command that wrote
  // exactly the limit from one that goes past it.
  void ReadOutput() {
    while (out >= 0) {
      // One byte larger than the limit, to fit the largest request, which comes when output is
      // still empty. With the room down to 0 a single byte is still asked for: getting none means
      // the command wrote exactly the limit, and getting one means it wrote more.
      char buffer[KAlertOutputMax + 1];
      const qsizetype room = KAlertOutputMax - output.size();
      const ssize_t n = ::read(out, buffer, static_cast<size_t>(room + 1));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n > 0) {
        output.append(buffer, std::min<qsizetype>(n, room));
        // Less than the room or just filling it: there may be more to read, so the loop goes on
        // until the pipe is empty, at its end or over the limit.
        if (n <= room) continue;
        outputCut = true;
      }
      // The end of its output, an error, or the limit.
      CloseOutput();
    }
  }
  void CloseOutput() {
    Drop(outNote);
    Close(out);
  }
  // Not deleted at once: this may run inside the notifier's own signal.
  static void Drop(std::unique_ptr<QSocketNotifier>& note) {
    if (!note) return;
    note->setEnabled(false);
    // Ownership passes to the event loop, which deletes the notifier once the signal has returned.
    note.release()->deleteLater();
  }
  // Collects the ended process, which frees its number for reuse, so the group must not be
  // signalled afterwards. waitid has no WNOHANG here and would block on a live process; callers
  // come after its end has been seen.
  void Reap() {
    if (pidfd < 0) return;
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED);
    Drop(exitNote);
    Close(pidfd);
  }
  ~TRun() {
    // The notifiers go before the descriptors they watch are closed, so that none is left watching
    // a closed or reused number.
    outNote.reset();
    exitNote.reset();
    Close(out);
    Close(pidfd);
  }
};

TAlertRunner::TAlertRunner(std::string commandLine, TSay say)
    : commandLine_(std::move(commandLine)), say_(std::move(say)) {
  const QStringList words = QProcess::splitCommand(QString::fromLocal8Bit(commandLine_));
  if (words.isEmpty()) return;
  arguments_ = words.mid(1);
  program_ = AlertProgramPath(commandLine_, notStarted_);
  // A path with a slash comes back together with its reason, so an empty program_ alone would not
  // show the failure. Clearing it lets Run test that one field.
  if (program_.empty() || !notStarted_.empty()) {
    if (notStarted_.empty()) notStarted_ = "not found";
    program_.clear();
  }
}

TAlertRunner::~TAlertRunner() {
  // A stop must not wait: a moment for the groups to take SIGTERM, then
  // SIGKILL for whatever is left.
  for (const auto& run : runs_) {
    // A timer firing during the shutdown would signal and forget runs that are being walked here.
    run->limit.stop();
    run->grace.stop();
    ::kill(-run->pid, SIGTERM);
  }
  // One deadline shared by all the runs, so several stubborn commands together still get about 150
  // ms, not 150 ms each.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  for (const auto& run : runs_) {
    if (run->exited || run->pidfd < 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{run->pidfd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
  }
  // Groups whose command has already ended are signalled too, for what they left running. This
  // comes before any reaping, while the numbers still belong to them.
  for (const auto& run : runs_) ::kill(-run->pid, SIGKILL);
  for (const auto& run : runs_) {
    pollfd p{run->pidfd, POLLIN, 0};
    if (run->pidfd >= 0 && ::poll(&p, 1, 200) > 0) run->Reap();
  }
}

int TAlertRunner::Running() const {
  // Ended commands kept for their group do not count, so they take no place from new ones.
  return static_cast<int>(std::count_if(runs_.begin(), runs_.end(), [](const auto& r) { return !r->exited; }));
}

std::vector<std::pair<std::string, std::string>> TAlertRunner::Environment(const TAlertEvent& e) {
  // Event texts are treated as Latin-1 bytes, one per character, so a degree sign would be broken
  // UTF-8 if it were passed on unchanged.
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
          {"TAVLO_URL", utf8(WholeUrl(UrlWithoutCredentials(e.url)))},
          {"TAVLO_TEXT", utf8(e.text)},
          {"TAVLO_DEVICE", e.device.empty() ? std::string("main") : e.device}};
}

void TAlertRunner::Run(const TAlertEvent& event) {
  if (commandLine_.find_first_not_of(" \t") == std::string::npos) return;
  if (program_.empty()) {
    say_("The alert command \"" + commandLine_ + "\" could not be started: " + notStarted_ + " (for \"" +
         event.text + "\")");
    return;
  }
  // With the queue full the oldest job gives way, so the command still hears of the newest state.
  if (waiting_.size() >= KAlertWaitMax) {
    say_("An alert command was dropped, " + std::to_string(KAlertWaitMax) +
         " were waiting already: the one for \"" + waiting_.front().what + "\"");
    waiting_.pop_front();
  }
  // The environment is built now, so a job that waits keeps the values of its own event.
  waiting_.push_back({Environment(event), event.text});
  StartNext();
}

void TAlertRunner::StartNext() {
  // A start that fails adds no run, so the loop goes straight on to the next job.
  while (!waiting_.empty() && Running() < KAlertRunMax) {
    TJob job = std::move(waiting_.front());
    waiting_.pop_front();
    Start(std::move(job));
  }
}

void TAlertRunner::Start(TJob job) {
  // Groups kept for their end are bounded too: the oldest goes first.
  while (runs_.size() >= KAlertGroupsMax) {
    auto oldest = std::find_if(runs_.begin(), runs_.end(), [](const auto& r) { return r->exited; });
    // With every kept run still live nothing is killed to make room: only groups whose command has
    // ended are given up early.
    if (oldest == runs_.end()) break;
    TRun* r = oldest->get();
    // The record is deleted later, from the event loop. A timer left running could fire before
    // that and signal a group number that is no longer this run's.
    r->limit.stop();
    r->grace.stop();
    ::kill(-r->pid, SIGKILL);
    // It may be the one whose end brought us here: not deleted at once.
    Forget(r);
  }
  const std::string forWhat = " (for \"" + job.what + "\")";
  const std::string command = "The alert command \"" + commandLine_ + "\"";

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (!Withheld(entry.substr(0, entry.find('=')))) env.emplace_back(entry);
  }
  for (const auto& [name, value] : job.env) env.push_back(name + "=" + value);
  // The pointers lead into the strings of env, so env must be complete by now: adding to it later
  // could move them. The same holds for words and argv below.
  std::vector<char*> envp;
  for (std::string& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> words{program_};
  for (const QString& a : arguments_) words.push_back(a.toLocal8Bit().toStdString());
  std::vector<char*> argv;
  for (std::string& s : words) argv.push_back(s.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  // Close-on-exec keeps both ends out of programs started elsewhere. The reading end is then made
  // non-blocking, which ReadOutput needs to stop at an empty pipe, while the command's end still
  // blocks as usual. The parent closes its writing end after the spawn, as otherwise the end of
  // the output would never be seen.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    say_(command + " could not be started: no pipe: " + std::strerror(errno) + forWhat);
    return;
  }
  ::fcntl(pipeFds[0], F_SETFL, ::fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in this order in the child: empty input, output and errors into the pipe, then
  // all from 3 up closed. Closing first would lose the pipe before it was copied.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that ending it ends whatever it started too; and
  // the signals as a fresh program expects them, not as Tavlo holds them.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so clearing the mask alone would not be enough.
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  // Zero makes the child the leader of a new group whose number is its own pid, which is why the
  // code signals -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program_.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipeFds[1]);
  // posix_spawn returns the error number itself, so rc is worded here and not errno.
  if (rc != 0) {
    ::close(pipeFds[0]);
    say_(command + " could not be started: " + std::strerror(rc) + forWhat);
    return;
  }

  auto run = std::make_unique<TRun>();
  TRun* r = run.get();
  r->pid = pid;
  r->out = pipeFds[0];
  r->what = job.what;
  // The child has not been reaped yet, so its pid cannot have passed to another process. The
  // descriptor becomes readable when the child ends.
  r->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (r->pidfd < 0) {
    // Without it the end cannot be heard: the group is ended now.
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    say_(command + " could not be watched: " + std::strerror(errno) + forWhat);
    return;
  }
  r->outNote = std::make_unique<QSocketNotifier>(r->out, QSocketNotifier::Read);
  // Naming the notifier as the context ties the connection to it, so the captured pointer is not
  // used once the notifier is gone.
  QObject::connect(r->outNote.get(), &QSocketNotifier::activated, r->outNote.get(), [r] { r->ReadOutput(); });
  r->exitNote = std::make_unique<QSocketNotifier>(r->pidfd, QSocketNotifier::Read);
  QObject::connect(r->exitNote.get(), &QSocketNotifier::activated, r->exitNote.get(), [this, r] { Exited(r); });
  r->limit.setSingleShot(true);
  r->limit.setTimerType(Qt::PreciseTimer);
  QObject::connect(&r->limit, &QTimer::timeout, &r->limit, [this, r] { Limit(r); });
  r->grace.setSingleShot(true);
  r->grace.setTimerType(Qt::PreciseTimer);
  QObject::connect(&r->grace, &QTimer::timeout, &r->grace, [this, r] { Grace(r); });
  r->limit.start(g_limitMs.load());
  // The move hands over ownership but leaves the record where it is, so the pointers captured
  // above stay good.
  runs_.push_back(std::move(run));
  mostRunning_ = std::max(mostRunning_, Running());
}

void TAlertRunner::Exited(TRun* run) {
  siginfo_t info{};
  // Looked at, not reaped: the zombie keeps the group's number taken.
  if (::waitid(P_PIDFD, static_cast<id_t>(run->pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
    return;
  run->exited = true;
  run->status = info;
  // The pidfd stays readable for as long as the process is not reaped, so the notifier would
  // otherwise fire again on every turn of the event loop.
  run->exitNote->setEnabled(false);
  // What it left running may hold the pipe open: only what is there now.
  run->ReadOutput();
  run->CloseOutput();

  const std::string command = "The alert command \"" + commandLine_ + "\"";
  const std::string line = [&] {
    QByteArray bytes = run->output;
    const qsizetype nl = bytes.indexOf('\n');
    // Cut at the first line break, then to KFirstLineMax bytes, and trimmed last, which also
    // removes a carriage return.
    if (nl >= 0) bytes.truncate(nl);
    bytes.truncate(KFirstLineMax);
    return bytes.trimmed().toStdString();
  }();
  const std::string output = line.empty() ? std::string() : ": " + line;
  const std::string forWhat = " (for \"" + run->what + "\")";
  const bool signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
  // Tested first, because a command ended for its time usually dies by the SIGTERM sent to it and
  // would otherwise be reported as ended by a signal.
  if (run->overLimit)
    say_(command + " ran longer than " + LimitText(g_limitMs.load()) + " and was ended" + forWhat + output);
  else if (signalled && info.si_status == SIGPIPE && run->outputCut)
    ;  // it went on writing after the pipe was closed, as documented
  else if (signalled)
    say_(command + " was ended by a signal" + forWhat + output);
  else if (info.si_status != 0)
    say_(command + " failed with exit status " + std::to_string(info.si_status) + forWhat + output);
  if (run->outputCut && !outputCutSaid_) {
    outputCutSaid_ = true;
    say_(command + " wrote more than " + std::to_string(KAlertOutputMax) +
         " bytes: the rest was not read, and its output closed (said once)");
  }
  // Without the SIGKILL sent yet, the run is kept and its timers go on. A command that ends after
  // 1 s still has its group sent SIGTERM when the limit is up, and SIGKILL after the grace time.
  if (run->graceDone) Forget(run);
  StartNext();
}

void TAlertRunner::Limit(TRun* run) {
  // A command that had already ended is not blamed for going over: the signal is then meant for
  // what it left in its group.
  if (!run->exited) run->overLimit = true;
  ::kill(-run->pid, SIGTERM);
  run->grace.start(g_graceMs.load());
}

void TAlertRunner::Grace(TRun* run) {
  ::kill(-run->pid, SIGKILL);
  // If the command has not been seen to end yet, Exited finds this flag and forgets the run
  // instead.
  run->graceDone = true;
  if (run->exited) Forget(run);
}

void TAlertRunner::Forget(TRun* run) {
  // Reaped before the record leaves the list; from here on its group number may be reused.
  run->Reap();
  const auto it = std::find_if(runs_.begin(), runs_.end(), [run](const auto& r) { return r.get() == run; });
  if (it == runs_.end()) return;
  // Not from inside one of its own notifiers' or timers' signals.
  TRun* released = it->release();
  runs_.erase(it);
  // Deleted once control is back in the event loop, so a caller such as Exited can finish its work
  // on the record's signal.
  QTimer::singleShot(0, [released] { delete released; });
}

}  // namespace tavlo
