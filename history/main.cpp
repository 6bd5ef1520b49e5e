// tavlo-history: shows, follows and exports the readings of a Tavlo data log.
//
// The program itself reads logs and writes CSV with the core libraries
// only; the viewer and the PNG are drawn by its window module, loaded when
// they are asked for: the libraries of windows and drawing (some fifty
// with theirs) cost an export to CSV a few milliseconds to load and bind.
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <climits>
#include <csignal>
#include <dlfcn.h>
#include <iostream>
#include <unistd.h>

#include "history/HistoryCommand.h"
#include "history/WindowMain.h"
#include "platform/Paths.h"

namespace {
std::string Canonical(const QString& path) {
  const QString c = QFileInfo(path).canonicalFilePath();
  return (c.isEmpty() ? path : c).toStdString();
}

// The window module: beside the program (a build), or where it is
// installed, found from the program's own place.
std::string WindowModulePath() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // Without its own absolute place the program loads nothing: a path
  // taken from the current folder would run whatever code lies there.
  if (n <= 0 || self[0] != '/') return std::string();
  std::string dir(self, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/') + 1);
  const std::string beside = dir + KHistoryWindowModule;
  if (::access(beside.c_str(), R_OK) == 0) return beside;
  return dir + TAVLO_HISTORY_WINDOW_DIR + "/" + KHistoryWindowModule;
}

// Text that did not reach its reader (a full disk, a closed pipe) is a
// failure, not a success.
int Printed(std::ostream& out) {
  out.flush();
  return out ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  tavlo::THistoryOptions options;
  const std::string error = tavlo::ParseHistoryArgs(args, options);
  if (!error.empty()) {
    std::cerr << "tavlo-history: " << error << " (see --help)\n";
    return 2;
  }
  if (options.help) {
    std::cout << tavlo::HistoryUsage();
    return Printed(std::cout);
  }
  if (options.version) {
    std::cout << "tavlo-history " << TAVLO_VERSION << "\n";
    return Printed(std::cout);
  }
  // The folder Tavlo works in when started the same way: the current one,
  // or, started from a menu (in the home folder or /), the data folder; its
  // log and those of its devices.
  if (options.files.empty()) {
    const std::string dir = tavlo::DefaultWorkDir(
        Canonical(QDir::currentPath()), Canonical(QDir::homePath()),
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toStdString());
    const std::string folder = dir.empty() ? std::string(".") : dir;
    // Before Tavlo's first run the folder may not be there: its log is waited for.
    options.files.push_back(QFileInfo(QString::fromStdString(folder)).isDir() ? folder : folder + "/DtLgTavlo.txt");
  }
  // A file size limit is a write that fails with its reason, not a kill.
  std::signal(SIGXFSZ, SIG_IGN);
  // A CSV alone needs nothing that draws.
  if (options.Headless() && options.png.empty()) return tavlo::RunHistoryExport(options, std::cerr, nullptr);
  const std::string module = WindowModulePath();
  void* window = module.empty() ? nullptr : ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  const auto run = window ? reinterpret_cast<THistoryWindowMain>(::dlsym(window, KHistoryWindowEntry)) : nullptr;
  if (!run) {
    const char* why = ::dlerror();
    std::cerr << "tavlo-history: cannot load its window module: "
              << (module.empty() ? std::string("the program cannot tell its own place") : why ? why : module + ": no entry")
              << "\n";
    return 1;
  }
  return run(argc, argv, options);
}
