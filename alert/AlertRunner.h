#pragma once
// Starts the user's `Run=` command for every alert raised and cleared.
//
// The command line is split into words (QProcess::splitCommand: blanks
// separate, double quotes group, nothing else is special) and the first is
// started as the program, with no shell in between: no variable, glob or
// alert text is ever expanded into it. A program named without a "/" is
// looked for on the PATH once, when the runner is made. The alert reaches it
// only through its environment: TAVLO_ALERT (raised or cleared), TAVLO_KIND
// (above, below, silent), TAVLO_CHANNEL (empty for the device), TAVLO_NAME,
// TAVLO_VALUE, TAVLO_UNIT, TAVLO_LIMIT (minutes for silent), TAVLO_SINCE
// (ISO 8601 with the offset), TAVLO_URL (the watched page as a whole URL, no
// credentials) and TAVLO_TEXT (the log's message), texts in UTF-8. What
// belongs to Tavlo's own service manager and toolkit (NOTIFY_SOCKET,
// WATCHDOG_*, LISTEN_*, QT_*), and any TAVLO_* of Tavlo's own
// environment, is left out of what it inherits.
//
// Never waits: each command runs asynchronously on the caller's event loop,
// in a process group of its own with standard input empty. At most
// KAlertRunMax run at once; the rest wait in order, at most KAlertWaitMax
// (then the oldest waiting one is dropped, and said).
//
// Whatever a command leaves behind goes with it: KAlertRunLimitMs after its
// start its whole group is sent SIGTERM, and SIGKILL KAlertKillGraceMs later,
// whether the command itself has ended by then or not (what it started in
// the background gets that long). A command still running at the limit is
// said. The group's leader is kept as a zombie until then, so that its
// number, which names the group, cannot be given to another process. At
// most KAlertGroupsMax groups are kept waiting for their end; beyond that the
// oldest is ended at once.
//
// A command that cannot be started, exits with a status other than 0 or
// dies of a signal is said with its status and the first line of its output
// (standard output and error together). At most KAlertOutputMax bytes of it
// are read; then the pipe is closed, so that a command that goes on writing
// ends as it would at the head of `| head -c 4096` (its SIGPIPE is not said
// as a failure). What is said goes to the `say` function, once per trouble;
// the runner never raises.
//
// Destroying the runner ends every group (SIGTERM, SIGKILL a moment later:
// a stop must be quick) and forgets the waiting commands.
#include <QStringList>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alert/AlertEngine.h"

namespace tavlo {

inline constexpr int KAlertRunMax = 4;
inline constexpr size_t KAlertWaitMax = 64;
inline constexpr size_t KAlertGroupsMax = 64;
inline constexpr int KAlertRunLimitMs = 30000;
inline constexpr int KAlertKillGraceMs = 2000;
inline constexpr int KAlertOutputMax = 4096;

// The program a command line starts: the first word, looked for on the PATH
// when it has no "/"; empty when there is no word. `why` gets the reason it
// cannot be started (not found, not a file, not executable), else empty.
std::string AlertProgramPath(const std::string& commandLine, std::string& why);

// A page address as a whole URL: "http://" before one that names no scheme.
std::string WholeUrl(const std::string& url);

class TAlertRunner {
public:
  using TSay = std::function<void(const std::string& text)>;
  TAlertRunner(std::string commandLine, TSay say);
  ~TAlertRunner();
  TAlertRunner(const TAlertRunner&) = delete;
  TAlertRunner& operator=(const TAlertRunner&) = delete;

  void Run(const TAlertEvent& event);

  // Commands started and not yet ended themselves.
  int Running() const;
  size_t Waiting() const { return waiting_.size(); }
  // Process groups not yet ended (a command's, up to its limit).
  size_t Groups() const { return runs_.size(); }
  // The most that ever ran at once.
  int MostRunning() const { return mostRunning_; }

  // The environment a command gets for an event (besides what it inherits).
  static std::vector<std::pair<std::string, std::string>> Environment(const TAlertEvent& event);
  // Whether an inherited variable is left out of a command's environment.
  static bool Withheld(std::string_view name);

private:
  struct TJob {
    std::vector<std::pair<std::string, std::string>> env;
    std::string what;  // the alert's message, for what is said
  };
  struct TRun;
  void StartNext();
  void Start(TJob job);
  void Exited(TRun* run);
  void Limit(TRun* run);
  void Grace(TRun* run);
  void Forget(TRun* run);

  std::string commandLine_;
  std::string program_;  // the full path, empty when none can be started
  std::string notStarted_;  // why it cannot be
  QStringList arguments_;
  TSay say_;
  std::deque<TJob> waiting_;
  std::vector<std::unique_ptr<TRun>> runs_;  // oldest first
  int mostRunning_ = 0;
  bool outputCutSaid_ = false;
};

}  // namespace tavlo
