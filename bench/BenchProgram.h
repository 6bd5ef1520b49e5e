#pragma once
// The program's three windows in temporary folders, started as at a real
// start, pointed at a device, in debug speed, with the timer stopped so a
// benchmark ticks it. A box would mean a cycle did not run through; its text
// is kept instead of blocking.
#include <string>

#include "platform/TestSeams.h"
#include "app/tavlou1.h"
#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"
#include "support/Activate.h"
#include "support/TempDir.h"

namespace tavlo::test {

class TBenchProgram {
public:
  // `moreSettings` is appended to the settings file after [MainElements].
  explicit TBenchProgram(const std::string& host, const std::string& moreSettings = "")
      : oldWorkDir_(WorkDir()) {
    SetExeDirForTests(exeDir_.path());
    SetWorkDir(workDir_.path());
    SetClockForTests([] { return TDateTime(QDate(2026, 12, 14), QTime(13, 5)); });
    SetMessageBoxHookForTests([this](const std::string& text) { lastBox_ = text; });
    WriteFileAtomically(exeDir_.file(KIniFileName),
                        "[MainElements]\nIPAddr=" + host + "\nPage=index.htm\n" + moreSettings);
    CreateTavloForms();
    Activate(Tavlof1);
    Tavlof1->Timer1->SetEnabled(false);
    Tavlof1->cbOperationSpeed->setChecked(true);
  }
  ~TBenchProgram() {
    DestroyTavloForms();
    SetMessageBoxHookForTests(nullptr);
    SetClockForTests(nullptr);
    SetExeDirForTests("");
    // The folder is removed with this object; later benchmarks need a
    // working directory that still exists.
    SetWorkDir(oldWorkDir_);
  }
  TBenchProgram(const TBenchProgram&) = delete;
  TBenchProgram& operator=(const TBenchProgram&) = delete;
  const std::string& LastBox() const { return lastBox_; }

private:
  std::string oldWorkDir_;
  TempDir exeDir_, workDir_;
  std::string lastBox_;
};

}  // namespace tavlo::test
