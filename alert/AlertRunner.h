#pragma once
// Starts the user's `Run=` command for every alert raised and cleared.
//
// The command line is split into words (QProcess::splitCommand: blanks
// separate, double quotes group, nothing else is special) and the first is
// started as the program, with no shell in between: no variable, glob or
// alert text is ever expanded into it. The alert reaches it only through its
// environment: TAVLO_ALERT (raised or cleared), TAVLO_KIND (above, below,
// silent), TAVLO_CHANNEL (empty for the device), TAVLO_NAME, TAVLO_VALUE,
// TAVLO_UNIT, TAVLO_LIMIT (minutes for silent), TAVLO_SINCE (ISO 8601 with
// the offset), TAVLO_URL (the watched page, no credentials) and TAVLO_TEXT
// (the log's message), texts in UTF-8.
//
// Never waits: each command runs asynchronously on the caller's event loop,
// in a process group of its own with standard input empty. At most
// KAlertRunMax run at once; the rest wait in order, at most
// KAlertWaitMax (then the oldest waiting one is dropped, and said). A command
// still running after KAlertRunLimitMs is sent SIGTERM, its whole group, and
// SIGKILL KAlertKillGraceMs later; that is said. A command that cannot be
// started, exits with a status other than 0 or dies of a signal is said with
// its status and the first line of its output (standard output and error
// together; the rest is read and thrown away). What is said goes to the
// `say` function, once per trouble; the runner never raises.
//
// Destroying the runner kills the commands still running (SIGKILL to their
// groups) and forgets the waiting ones.
#include <QStringList>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "alert/AlertEngine.h"

class QProcess;

namespace tavlo {

inline constexpr int KAlertRunMax = 4;
inline constexpr size_t KAlertWaitMax = 64;
inline constexpr int KAlertRunLimitMs = 30000;
inline constexpr int KAlertKillGraceMs = 2000;

class TAlertRunner {
public:
  using TSay = std::function<void(const std::string& text)>;
  TAlertRunner(std::string commandLine, TSay say);
  ~TAlertRunner();
  TAlertRunner(const TAlertRunner&) = delete;
  TAlertRunner& operator=(const TAlertRunner&) = delete;

  void Run(const TAlertEvent& event);

  int Running() const { return static_cast<int>(running_.size()); }
  size_t Waiting() const { return waiting_.size(); }
  // The most that ever ran at once.
  int MostRunning() const { return mostRunning_; }

  // The environment a command gets for an event (besides the inherited one).
  static std::vector<std::pair<std::string, std::string>> Environment(const TAlertEvent& event);

private:
  struct TJob {
    std::vector<std::pair<std::string, std::string>> env;
    std::string what;  // the alert's message, for what is said
  };
  struct TRun;
  void StartNext();
  void Finished(TRun* run);

  std::string commandLine_;
  QString program_;
  QStringList arguments_;
  TSay say_;
  std::deque<TJob> waiting_;
  std::vector<TRun*> running_;
  int mostRunning_ = 0;
};

}  // namespace tavlo
