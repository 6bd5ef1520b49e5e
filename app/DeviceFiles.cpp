/*
 * Turns a folder of ini files into device settings ready to run. The names are listed and sorted
 * first; each file then passes checks of its name, its kind and size, and its polling interval and
 * address, and the first check it fails leaves it out with one message. A file that passes is read
 * as the settings file is and joins the devices, along with its lesser problems.
 */
#include "app/DeviceFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "app/Settings.h"
#include "platform/Convert.h"
#include "platform/IniFile.h"

namespace tavlo {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Why the file is no device file Tavlo can read, or empty. Opened without
// following a link and without waiting on a pipe.
std::string WhyUnreadable(const std::string& path) {
  // A link fails here with ELOOP. A pipe opens at once instead of waiting for a writer, and is
  // then turned down by the S_ISREG test.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return "it is a link; Tavlo reads only plain files in devices/";
    return std::string("it cannot be read: ") + std::strerror(errno);
  }
  struct stat st;
  std::string why;
  if (::fstat(fd, &st) != 0)
    why = std::string("it cannot be read: ") + std::strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = "it is not a plain file";
  else if (st.st_size > 1024 * 1024)
    why = "it is over 1 MB: no settings file is that long";
  ::close(fd);
  return why;
}

}  // namespace

// "/etc/tavlo.ini" gives "/etc/devices", a bare "tavlo.ini" gives "./devices", and "/tavlo.ini"
// gives "/devices".
std::string DevicesFolderOf(const std::string& settingsPath) {
  const size_t slash = settingsPath.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : settingsPath.substr(0, slash);
  return (dir.empty() ? std::string("/") : dir + "/") + KDevicesFolderName;
}

TDeviceFiles ReadDeviceFiles(const std::string& folder) {
  TDeviceFiles out;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  out.folderPresent = true;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string n = e->d_name;
    // A file called just ".ini" would leave an empty name. The match minds case: "x.INI" is passed
    // over.
    if (n.size() > 4 && n.ends_with(".ini")) names.push_back(n);
  }
  ::closedir(dir);
  // readdir promises no order. Sorted by bytes, "Boiler.ini" comes before "boiler.ini", so the
  // first of them is always the one kept.
  std::sort(names.begin(), names.end());
  std::vector<std::string> taken;  // names in lower case
  for (const std::string& file : names) {
    const std::string shown = std::string(KDevicesFolderName) + "/" + file;
    const std::string name = file.substr(0, file.size() - 4);
    const auto leaveOut = [&](const std::string& why) {
      out.problems.push_back(shown + ": " + why + "; this device is left out.");
      out.leftOut.push_back(out.problems.back());
    };
    if (!IsDeviceName(name)) {
      leaveOut("\"" + name + "\" is no device name (letters, digits, - and _, at most 32)");
      continue;
    }
    if (Lower(name) == KMainDeviceName) {
      leaveOut("\"" + name + "\" is the name of the device of the settings file");
      continue;
    }
    if (std::find(taken.begin(), taken.end(), Lower(name)) != taken.end()) {
      leaveOut("another device's name differs from \"" + name + "\" only in case");
      continue;
    }
    const std::string path = folder + "/" + file;
    if (const std::string why = WhyUnreadable(path); !why.empty()) {
      leaveOut(why);
      continue;
    }
    const TIniFile ini(path);
    const TSettings s = ReadSettingsFrom(ini);
    TDeviceSettings d;
    d.name = name;
    d.file = shown;
    d.ipAddr = s.ipAddr;
    d.page = s.page;
    d.whereFmtCodeIsInPageWatched = s.whereFmtCodeIsInPageWatched;
    d.channels = s.channels;
    d.dataTypeCodes = s.dataTypeCode;
    d.alerts = s.alerts;
    d.device = s.device;
    const std::string every = ini.ReadString("MainElements", "Every", "6");
    int32_t seconds = 0;
    // A missing key counts as 6 seconds; 0 or 86401 leaves the device out.
    if (!TryStrToInt(every, seconds) || seconds < 1 || seconds > KDeviceEveryMax) {
      leaveOut("[MainElements] Every: \"" + every + "\" is not a number of seconds from 1 to 86400");
      continue;
    }
    d.everySeconds = seconds;
    if (ini.ReadString("MainElements", "IPAddr", "").empty())
      leaveOut("[MainElements] IPAddr: no address is given");
    else {
      // The settings messages are passed on only now, so a file left out gives just its one
      // reason. Its name is not taken either, and a later file differing only in case may still
      // use it.
      for (const std::string& m : s.messages) out.problems.push_back(shown + ": " + m);
      taken.push_back(Lower(name));
      out.devices.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace tavlo
