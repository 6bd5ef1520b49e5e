#pragma once
// Where files live: the settings file (beside the executable unless the
// start names another or that folder cannot hold one), the data log, page
// copy, journal and error log in the working folder, which is the process's
// current working directory. Tests point both at temporary folders.
#include <string>

namespace tavlo {

inline constexpr const char* KSettingsFileName = "Tavloini.txt";

// The executable's own folder, ending with '/'.
std::string ExeDir();

// The settings file read at start and written back at close. Until one is
// set: "Tavloini.txt" in ExeDir().
std::string SettingsPath();
void SetSettingsPath(const std::string& path);

// The settings file of a start that names none: beside the executable when
// its folder is writable and not one of the system's (InSystemFolder), so a
// built or copied Tavlo keeps its settings with it; otherwise (an installed
// one, root's too) `configHome`/tavlo/Tavloini.txt. Folders may end with
// '/' or not.
std::string DefaultSettingsPath(const std::string& exeDir, const std::string& configHome);

// Whether `dir` lies where the system's installed programs live: /usr (and
// /usr/local), /opt, /bin, /sbin, /snap.
bool InSystemFolder(const std::string& dir);

// The working folder of a start that names none: the current folder, unless
// that is the home folder itself or the root, which is where a desktop menu
// or a session starts programs; then `dataHome`/tavlo. Paths are canonical.
std::string DefaultWorkDir(const std::string& currentDir, const std::string& homeDir, const std::string& dataHome);

// `path` made absolute against `base` (a folder); unchanged when absolute.
std::string AbsolutePath(const std::string& path, const std::string& base);

// Makes `dir` and any missing parents. Throws EInOutError.
void MakeFolders(const std::string& dir);

// Makes `dir` the process's current working directory. Throws EInOutError.
void SetWorkDir(const std::string& dir);
std::string WorkDir();

}  // namespace tavlo
