#include "platform/TestSeams.h"
#include "support/AppFixture.h"

#include "support/Activate.h"

#include <QCoreApplication>
#include <QTimer>

#include "platform/Clock.h"
#include "platform/FileSystem.h"
#include "platform/MessageBox.h"
#include "platform/Paths.h"

namespace tavlo::test {

void AppFixture::SetUp() {
  oldWorkDir_ = WorkDir();
  SetExeDirForTests(exeDir.path());
  SetWorkDir(workDir.path());
  clock = TDateTime(QDate(2026, 12, 14), QTime(13, 5));
  SetClockForTests([this] { return clock; });
  SetMessageBoxHookForTests([this](const std::string& text) {
    boxes.push_back(text);
    if (onBox) onBox(text);
  });
}

void EndWindowsRun(const std::string& oldWorkDir) {
  DestroyTavloForms();
  // A main window's close ends the run with QCoreApplication::exit(), after
  // which every event loop (a signal spy's wait, a dialog) returns at once
  // until exec() starts afresh; later tests need working loops.
  QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
  SetMessageBoxHookForTests(nullptr);
  SetClockForTests(nullptr);
  SetExeDirForTests("");
  SetWorkDir(oldWorkDir);
}

void AppFixture::TearDown() { EndWindowsRun(oldWorkDir_); }

void AppFixture::WriteSettings(const std::string& text) { WriteFileAtomically(ExeFile(KIniFileName), text); }

void AppFixture::Create() { CreateTavloForms(); }

void AppFixture::Start() {
  Create();
  // Activation is what a shown main window gets first; driving the handler
  // directly keeps tests independent of window-manager timing.
  Activate(Tavlof1);
}

void AppFixture::SetClock(const TDateTime& t) { clock = t; }

void AppFixture::Tick() { Tavlof1->Timer1->Tick(); }

void AppFixture::CloseMain() { Tavlof1->close(); }

std::string AppFixture::Read(const std::string& path) const { return ReadFileBytes(path); }

}  // namespace tavlo::test
