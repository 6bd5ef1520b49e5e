#pragma once
// Which data logs tavlo-history shows, and whose each one is.
//
// Tavlo writes one log per device: the working folder's own DtLgTavlo.txt is
// the main device's, and each further device's lies in a folder of the
// device's name inside the working folder (freezer/DtLgTavlo.txt), in the
// same format.
//
// On the command line a folder stands for the logs of the devices in it: its
// own DtLgTavlo.txt ("main") and that of each device folder that holds one,
// in the order of their names. A file stands for itself; its device is the
// name of its folder when that is a device folder (a folder whose parent
// holds a DtLgTavlo.txt of its own), "main" for any other DtLgTavlo.txt, and
// else the file's name without its extension. Two logs that would have one
// name are told apart by their place in the list ("main", "main-2").
#include <string>
#include <string_view>
#include <vector>

namespace tavlo {

class THistoryLog;

inline constexpr const char* KMainDevice = "main";
inline constexpr const char* KDataLogName = "DtLgTavlo.txt";

struct THistorySource {
  std::string device;
  const THistoryLog* log;
};

struct THistoryLogPath {
  std::string device;
  std::string path;
  // From a folder's device folders: one that is gone is no error.
  bool fromFolder = false;
};

// Letters, digits, '-' and '_', 1 to 32 of them: a name Tavlo gives a device.
bool IsHistoryDeviceName(std::string_view name);

// The logs the arguments name, each with its device; the same file named
// twice is taken once.
std::vector<THistoryLogPath> HistoryLogPaths(const std::vector<std::string>& args);

// The device folders of a working folder that hold a log, by name.
std::vector<THistoryLogPath> HistoryDeviceFolders(const std::string& folder);

// The device a log named on its own belongs to (see above).
std::string HistoryDeviceOfFile(const std::string& path);

}  // namespace tavlo
