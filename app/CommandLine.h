#pragma once
// The command line of tavlo. Qt's own options are not passed on to Qt: every
// argument is Tavlo's, and one it does not know is an error.
#include <optional>
#include <string>
#include <vector>

namespace tavlo {

struct TCommandLine {
  bool help = false;
  bool version = false;
  bool headless = false;
  // Setting up a device: read the settings and say what is wrong (--check),
  // or fetch the page once and show what a cycle would record (--once).
  // Neither writes anything in the working folder.
  bool check = false;
  bool once = false;
  std::optional<std::string> dir = std::nullopt;       // the working folder
  std::optional<std::string> settings = std::nullopt;  // the settings file
  std::optional<std::string> device = std::nullopt;    // --once: only this device
  // Debug speed with this cycle length, for tests and trials; 0: as set.
  int cycleMs = 0;
  // How long --once waits for the device, in seconds.
  int timeoutSeconds = 20;
  bool timeoutGiven = false;
};

// Reads the arguments after the program's name into `out`. Returns the empty
// text, or a one-line reason they cannot be used.
std::string ParseCommandLine(const std::vector<std::string>& args, TCommandLine& out);

// What --help prints.
std::string Usage();

}  // namespace tavlo
