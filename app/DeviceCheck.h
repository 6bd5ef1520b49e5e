#pragma once
// Setting up a device without trial and error: `tavlo --check` reads the
// settings file as a start would and names every problem with its key and
// line, what a start would only say (a bad value) and what it would not
// (a section or key Tavlo does not read, with the nearest one it does; a key
// given twice; no IPAddr; a file that is no text; a Run= program that cannot
// be started), then prints what it set up; `tavlo --once` runs one polling
// cycle against the device now and shows what it would record.
//
// Both only read the settings file. --once runs the cycle of the real
// program (the same fetch, cut and channel readers) in a temporary folder of
// its own, removed afterwards, so the working folder, its data log and its
// lock are never touched and a Tavlo already logging there goes on as it is.
#include <optional>
#include <string>
#include <vector>

namespace tavlo {

// One problem of a settings file, placed where it can be mended.
struct TSettingsProblem {
  int line = 0;          // 1-based; 0 when no one line holds it
  std::string key;       // "[Section] Key", empty when no key is named
  std::string text;      // the message a start would give
};

struct TSettingsCheck {
  std::string path;
  bool readable = false;               // the file exists and could be read
  std::vector<TSettingsProblem> problems;
  std::string watchedUrl;              // as the fetch builds it, sign-in left out
  std::vector<std::string> rules;      // one line per channel: how it is read
  // What a start would set up, one line each: the watched page, each
  // channel's rule, each alert, the Run= program's full path, the live page.
  std::vector<std::string> accepted;
};

// Which sections and keys a file may hold: the settings file, or a device's
// own file (devices/NAME.ini: [MainElements] with IPAddr, Page,
// WhereFmtCodeLineIs and Every; [Channels], [Alerts], [Device]).
enum class TCheckedFile { Settings, Device };

// Reads the file at `path` as a start would. Never throws.
TSettingsCheck CheckSettingsFile(const std::string& path, TCheckedFile kind = TCheckedFile::Settings);

// The report --check prints, one problem a line as "FILE:LINE: [Section]
// Key: message", then what was accepted.
std::string CheckReport(const TSettingsCheck& check);

// --check: prints the report on stdout and returns the exit status.
int RunSettingsCheck(const std::string& settingsPath);

// --once: needs the application object (headless) and the settings path
// set; prints what one cycle gave and returns the exit status. A fetch
// gives up after `timeoutSeconds`.
int RunOnce(const std::string& settingsPath, const std::optional<std::string>& device = std::nullopt,
            int timeoutSeconds = 20);

}  // namespace tavlo
