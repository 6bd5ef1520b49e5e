#pragma once
// One Tavlo per working folder. Two runs appending to one data log and
// recovering each other's journal would lose and double readings, so a run
// holds an advisory lock (flock) on a lock file in its folder from before it
// touches any file until it ends. The kernel drops the lock with the process,
// however it ends, so a killed run never leaves a lock that blocks a start.
//
// The lock file holds the holder's process id, for the message a second run
// gives. A run that finds the lock taken changes nothing on disk.
//
// A lock file removed under a running Tavlo (with its folder, say) no longer
// keeps a second start out; TakeAgain makes and locks a new one.
#include <string>

namespace tavlo {

inline constexpr const char* KLockFileName = "Tavlo.lock";

class TInstanceLock {
public:
  enum class TOutcome { Held, TakenByOther, Failed };

  // Tries once, without waiting, to lock `folder`/Tavlo.lock.
  explicit TInstanceLock(const std::string& folder);
  ~TInstanceLock();
  TInstanceLock(const TInstanceLock&) = delete;
  TInstanceLock& operator=(const TInstanceLock&) = delete;

  TOutcome Outcome() const { return outcome_; }
  bool Held() const { return outcome_ == TOutcome::Held; }
  // TakenByOther: the holder's process id, 0 when it could not be read.
  long OtherPid() const { return otherPid_; }
  // Failed: why, in one line.
  const std::string& Reason() const { return reason_; }
  // The one line a second run gives: "another Tavlo is already logging in
  // <folder> (process N)".
  std::string TakenMessage() const;

  // The lock file's path.
  std::string Path() const;
  // Whether the lock file this run holds still has its name in the folder.
  bool StillInPlace() const;
  // Makes and locks the lock file again when it is no longer in place;
  // empty when the lock is held, else why not (another Tavlo holds the new
  // file, or it cannot be made). The old lock stays held meanwhile.
  std::string TakeAgain();

  // The lock this process holds for its run, if any.
  static TInstanceLock* Running();

private:
  // Opens and locks the lock file; leaves fd_ at -1 and says why on failure.
  void Take();
  std::string folder_;
  int fd_ = -1;
  TOutcome outcome_ = TOutcome::Failed;
  long otherPid_ = 0;
  std::string reason_;
};

}  // namespace tavlo
