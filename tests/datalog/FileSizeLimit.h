#pragma once
// Lets this process's files grow only up to a given size, the way a full
// disk would stop them part-way through a write: the write that crosses the
// limit is cut short and the next one fails with EFBIG (SIGXFSZ is ignored
// meanwhile, or it would end the process). Only the soft limit is lowered, so
// the old limit comes back on destruction even without privileges.
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>

namespace tavlo::test {

class TFileSizeLimit {
public:
  explicit TFileSizeLimit(rlim_t bytes) {
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
    rlimit lowered = old_;
    lowered.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

private:
  rlimit old_{};
  void (*oldHandler_)(int) = SIG_DFL;
};

}  // namespace tavlo::test
