#pragma once
// Runs the three windows of the program in a fresh pair of temporary folders:
// one stands for the executable's folder (settings), one is the current
// working directory (data log, page copy). Message boxes are recorded instead
// of shown, and the clock can be set.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/TestSeams.h"
#include "app/tavlo_graph_u1.h"
#include "app/tavlo_readings_u1.h"
#include "app/tavlou1.h"
#include "support/TempDir.h"

namespace tavlo::test {

// Ends a run of the program's windows in a test: destroys them, undoes the
// exit() their close made (every later event loop would return at once), and
// puts back the seams and the working folder.
void EndWindowsRun(const std::string& oldWorkDir);

class AppFixture : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the settings file before the windows are created.
  void WriteSettings(const std::string& text);
  // Creates the windows (FormCreate runs) from the settings file.
  void Create();
  // Create(), then the first activation of the main window, as at start-up.
  void Start();
  // The fixed clock: every read gives this time until it is changed.
  void SetClock(const TDateTime& t);
  // Runs one tick of the polling timer, as the timer itself would.
  void Tick();
  // Closes the main window the way the close box does.
  void CloseMain();

  std::string ExeFile(const std::string& name) const { return exeDir.file(name); }
  std::string WorkFile(const std::string& name) const { return workDir.file(name); }
  std::string Read(const std::string& path) const;

  TTavloF1& F() { return *Tavlof1; }
  TTavlo_readings_f1& R() { return *Tavlo_readings_f1; }
  TTavlo_graph_f1& G() { return *Tavlo_graph_f1; }

  TempDir exeDir;
  TempDir workDir;
  std::vector<std::string> boxes;  // texts of every message box, in order
  // Runs inside each message box, after its text is recorded, while the box
  // counts as open.
  std::function<void(const std::string&)> onBox;
  TDateTime clock;

private:
  std::string oldWorkDir_;
};

}  // namespace tavlo::test
