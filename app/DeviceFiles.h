#pragma once
// The devices of the devices/ folder beside the settings file: every "*.ini"
// file there is a device, named after the file. A device file takes the
// sections of the settings file that describe a device ([MainElements] with
// IPAddr, Page, WhereFmtCodeLineIs and Every, [Channels], [Alerts],
// [Device]); it is read at start and never written.
//
// A file that cannot be a device is left out and said, with its file and
// the key at fault, and the others run: a name that is not a device name,
// an Every outside 1..86400, a file that cannot be read, anything but a
// plain file (a link, a folder, a pipe), a second file whose name differs
// from another's only in case (the device folders would be confused on
// many disks and by many people).
#include <string>
#include <vector>

#include "poll/DeviceWatch.h"

namespace tavlo {

inline constexpr const char* KDevicesFolderName = "devices";

struct TDeviceFiles {
  bool folderPresent = false;
  std::vector<TDeviceSettings> devices;  // in the order of their names
  // Problems, each beginning with its file ("devices/x.ini: ..."); a device
  // whose problem leaves it out is not among the devices. A device with a
  // bad channel or alert runs without it, as the settings file's would.
  std::vector<std::string> problems;
  // Of the problems, those that left a file out (the others are a running
  // device's settings problems).
  std::vector<std::string> leftOut;
};

// The devices/ folder beside the settings file.
std::string DevicesFolderOf(const std::string& settingsPath);

TDeviceFiles ReadDeviceFiles(const std::string& folder);

}  // namespace tavlo
