#pragma once
// Where files live: the settings file beside the executable, the data log and
// the page copy in the current working directory. Tests point both at
// temporary folders.
#include <string>

namespace tavlo {

// The executable's own folder, ending with '/'.
std::string ExeDir();
void SetExeDirForTests(const std::string& dir);

// Makes `dir` the process's current working directory. Throws EInOutError.
void SetWorkDir(const std::string& dir);
std::string WorkDir();

}  // namespace tavlo
