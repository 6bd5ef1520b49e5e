// How tavlo starts: its command line, where its files go when the start
// names none, and the one-Tavlo-per-folder lock, first as values and then
// through the built program.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <filesystem>
#include <map>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "app/CommandLine.h"
#include "platform/FileSystem.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"
#include "support/LogTexts.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

using namespace tavlo;
using tavlo::test::TempDir;
using tavlo::test::TLoopbackReply;
using tavlo::test::TLoopbackServer;
using tavlo::test::operator+;

namespace {

struct TParseCase {
  std::vector<std::string> args;
  std::string error;  // a part of the reason; empty: accepted
  TCommandLine want{};
};

TEST(CommandLine, ReadsEachOptionAndRefusesWhatItDoesNotKnow) {
  TCommandLine full;
  full.headless = true;
  full.dir = "/srv/lab";
  full.settings = "lab.ini";
  full.cycleMs = 250;
  const std::vector<TParseCase> cases = {
      {{}, "", {}},
      {{"--headless", "--dir", "/srv/lab", "--settings", "lab.ini", "--cycle-ms", "250"}, "", full},
      {{"--dir=/srv/lab", "--settings=lab.ini", "--cycle-ms=250", "--headless"}, "", full},
      {{"--help"}, "", {.help = true}},
      {{"-h"}, "", {.help = true}},
      {{"--version"}, "", {.version = true}},
      // A folder whose name begins with a dash is still the folder.
      {{"--dir", "-odd"}, "", {.dir = "-odd"}},
      {{"--bogus"}, "unknown option --bogus", {}},
      // Qt's own options are not passed on to Qt, so they are unknown here.
      {{"-platform", "offscreen"}, "unknown option -platform", {}},
      {{"lab.ini"}, "unexpected argument \"lab.ini\"", {}},
      {{"--dir"}, "option --dir needs a value", {}},
      {{"--settings="}, "option --settings needs a value", {}},
      {{"--headless=yes"}, "option --headless takes no value", {}},
      {{"--cycle-ms", "0"}, "--cycle-ms needs a whole number", {}},
      {{"--cycle-ms", "10x"}, "--cycle-ms needs a whole number", {}},
      {{"--cycle-ms", "-5"}, "--cycle-ms needs a whole number", {}},
      {{"--cycle-ms", "99999999999"}, "--cycle-ms needs a whole number", {}},
  };
  for (const TParseCase& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    TCommandLine got;
    got.headless = true;  // whatever a parse finds, it starts from nothing
    const std::string error = ParseCommandLine(c.args, got);
    if (!c.error.empty()) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
      continue;
    }
    EXPECT_EQ(error, "");
    EXPECT_EQ(got.help, c.want.help);
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(got.headless, c.want.headless);
    EXPECT_EQ(got.dir, c.want.dir);
    EXPECT_EQ(got.settings, c.want.settings);
    EXPECT_EQ(got.cycleMs, c.want.cycleMs);
  }
}

// An installed Tavlo (in a system folder, even one root may write to) keeps
// its settings in the user's config folder; a copied or built one beside
// itself, when it can write there.
TEST(Paths, SettingsStayBesideAnExecutableThatCanKeepThemAndGoToTheConfigFolderOtherwise) {
  TempDir writable, readOnlyWithFile, readOnly, config;
  WriteFileAtomically(readOnlyWithFile.file("Tavloini.txt"), "[MainElements]\r\n");
  ::chmod(readOnlyWithFile.path().c_str(), 0555);
  ::chmod(readOnly.path().c_str(), 0555);
  const std::string fallback = config.path() + "tavlo/Tavloini.txt";
  EXPECT_EQ(DefaultSettingsPath(writable.path(), config.path()), writable.file("Tavloini.txt"));
  // Without the trailing slash the same.
  EXPECT_EQ(DefaultSettingsPath(writable.path().substr(0, writable.path().size() - 1), config.path()),
            writable.file("Tavloini.txt"));
  EXPECT_EQ(DefaultSettingsPath("/nonexistent/bin/", config.path()), fallback);
  // Root may write to these (and anywhere), which must not matter.
  for (const char* dir : {"/usr/bin/", "/usr/bin", "/usr/local/bin/", "/opt/tavlo/bin/", "/bin/", "/usr/sbin/"}) {
    EXPECT_TRUE(InSystemFolder(dir)) << dir;
    EXPECT_EQ(DefaultSettingsPath(dir, config.path()), fallback) << dir;
  }
  for (const char* dir : {"/usr2/bin/", "/home/ann/opt/", "/optical/", "/srv/tavlo/"})
    EXPECT_FALSE(InSystemFolder(dir)) << dir;
  // Root may write anywhere, so only another user sees a read-only folder,
  // where a file already there cannot be saved either.
  if (::geteuid() != 0) {
    EXPECT_EQ(DefaultSettingsPath(readOnly.path(), config.path()), fallback);
    EXPECT_EQ(DefaultSettingsPath(readOnlyWithFile.path(), config.path()), fallback);
  }
  ::chmod(readOnlyWithFile.path().c_str(), 0755);
  ::chmod(readOnly.path().c_str(), 0755);
}

TEST(Paths, AStartInTheHomeFolderOrTheRootWorksInTheDataFolder) {
  struct TCase {
    const char* current;
    const char* want;
  } cases[] = {
      {"/home/ann", "/home/ann/.local/share/tavlo"},
      {"/home/ann/", "/home/ann/.local/share/tavlo"},
      {"/", "/home/ann/.local/share/tavlo"},
      {"/home/ann/lab", "/home/ann/lab"},
      {"/home", "/home"},
      {"/home/annex", "/home/annex"},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(DefaultWorkDir(c.current, "/home/ann", "/home/ann/.local/share"), c.want) << c.current;
  EXPECT_EQ(AbsolutePath("lab.ini", "/srv/"), "/srv/lab.ini");
  EXPECT_EQ(AbsolutePath("lab.ini", "/srv"), "/srv/lab.ini");
  EXPECT_EQ(AbsolutePath("/etc/lab.ini", "/srv"), "/etc/lab.ini");
}

TEST(InstanceLock, OneHolderPerFolderUntilItLetsGo) {
  TempDir folder, other;
  // What a killed run leaves: the file with a process id nobody holds.
  WriteFileAtomically(folder.file("Tavlo.lock"), "999999\n");
  auto first = std::make_unique<TInstanceLock>(folder.path());
  ASSERT_TRUE(first->Held()) << first->Reason();
  EXPECT_EQ(ReadFileBytes(folder.file("Tavlo.lock")), std::to_string(::getpid()) + "\n");
  {
    // flock belongs to the open file, so a second open in one process is
    // turned away just as another process would be.
    const TInstanceLock second(folder.path());
    EXPECT_EQ(second.Outcome(), TInstanceLock::TOutcome::TakenByOther);
    EXPECT_EQ(second.OtherPid(), ::getpid());
    std::string shown = folder.path();
    shown.pop_back();
    EXPECT_EQ(second.TakenMessage(),
              "another Tavlo is already logging in " + shown + " (process " + std::to_string(::getpid()) + ")");
    EXPECT_TRUE(TInstanceLock(other.path()).Held()) << "another folder is another lock";
  }
  EXPECT_EQ(ReadFileBytes(folder.file("Tavlo.lock")), std::to_string(::getpid()) + "\n")
      << "the one turned away wrote nothing";
  first.reset();
  EXPECT_TRUE(TInstanceLock(folder.path()).Held());

  const TInstanceLock missing(folder.path() + "no/such/folder");
  EXPECT_EQ(missing.Outcome(), TInstanceLock::TOutcome::Failed);
  EXPECT_NE(missing.Reason().find("No such file"), std::string::npos) << missing.Reason();
}

// ---- the built program ----

std::string Page(int n) {
  char data[64];
  std::snprintf(data, sizeof data, "ABCD0123%05d0,021.47,065.20", n);
  return "<html>\r\n<head>\r\n<title>Device</title>\r\n</head>\r\n<!--NeXtLiNe4QRXdf001-->\r\n" +
         std::string(data) + "\r\n</html>\r\n";
}

// The environment of a start on a machine without a display.
QProcessEnvironment NoDisplay() {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(v);
  return env;
}

struct TExit {
  int code = -1;
  std::string out, err;
};

TExit RunToEnd(const QStringList& args, const QProcessEnvironment& env, const std::string& cwd) {
  QProcess p;
  p.setProgram(TAVLO_EXE_PATH);
  p.setArguments(args);
  p.setProcessEnvironment(env);
  p.setWorkingDirectory(QString::fromStdString(cwd));
  p.start();
  if (!p.waitForFinished(30000)) {
    p.kill();
    p.waitForFinished();
    return {};
  }
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
          p.readAllStandardError().toStdString()};
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Executable, StartsThatCannotGoOnSayWhyInOneLineAndTouchNothing) {
  struct TCase {
    QStringList args;
    bool display;
    int code;
    std::string out, err;  // err: what the one line begins with
  } cases[] = {
      {{"--version"}, false, 0, "tavlo " TAVLO_VERSION "\n", ""},
      {{"--bogus", "--headless"}, true, 2, "", "tavlo: unknown option --bogus (see --help)\n"},
      {{"--dir"}, true, 2, "", "tavlo: option --dir needs a value (see --help)\n"},
      {{"-platform", "xcb"}, true, 2, "", "tavlo: unknown option -platform (see --help)\n"},
      {{}, false, 1, "", "tavlo: no display: set DISPLAY or start with --headless\n"},
      {{"--dir", "run"}, false, 1, "", "tavlo: no display: set DISPLAY or start with --headless\n"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.args.join(' ').toStdString());
    TempDir cwd;
    QProcessEnvironment env = NoDisplay();
    if (c.display) env.insert("QT_QPA_PLATFORM", "offscreen");
    const TExit e = RunToEnd(c.args, env, cwd.path());
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.out, c.out);
    EXPECT_EQ(e.err, c.err);
    EXPECT_EQ(FilesIn(cwd.path()), std::vector<std::string>{});
  }
  const TExit help = RunToEnd({"--help"}, NoDisplay(), "/");
  EXPECT_EQ(help.code, 0);
  for (const char* option : {"--dir DIR", "--settings FILE", "--headless", "--cycle-ms MS", "--version"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// A headless Tavlo started with its folders on the command line.
class THeadless {
public:
  THeadless(const std::string& dir, const std::string& settings, int cycleMs,
            const QProcessEnvironment& env = NoDisplay(), const std::string& cwd = "/") {
    p_.setProgram(TAVLO_EXE_PATH);
    QStringList args{"--headless", "--cycle-ms", QString::number(cycleMs)};
    if (!dir.empty()) args << "--dir" << QString::fromStdString(dir);
    args << "--settings" << QString::fromStdString(settings);
    p_.setArguments(args);
    p_.setProcessEnvironment(env);
    p_.setWorkingDirectory(QString::fromStdString(cwd));
    p_.start();
  }
  ~THeadless() {
    if (p_.state() != QProcess::NotRunning) {
      p_.kill();
      p_.waitForFinished();
    }
  }
  QProcess& P() { return p_; }
  qint64 Pid() const { return p_.processId(); }
  // Ends it as a service stop would; its exit code, -1 for a crash.
  int Stop() {
    ::kill(static_cast<pid_t>(p_.processId()), SIGTERM);
    if (!p_.waitForFinished(10000)) return -2;
    return p_.exitStatus() == QProcess::NormalExit ? p_.exitCode() : -1;
  }

private:
  QProcess p_;
};

bool WaitFor(const std::function<bool()>& done, int ms = 30000) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > ms) return false;
    QTest::qWait(20);
  }
  return true;
}

// Whether the data log holds a record line of channel 1.
bool HasRecord(const std::string& log) {
  return std::regex_search(log, std::regex("\n[0-9]{2}[1-9abc][0-9]{2}[a-x][0-9]{2},1,[- ]*[0-9]+, *[0-9]+\r\n"));
}

std::string SettingsFor(const TLoopbackServer& device) {
  return "[MainElements]\r\nIPAddr=" + device.url("") + "\r\nPage=index.htm\r\n";
}

TEST(Executable, HeadlessPollsWithoutADisplayAndLeavesItsSettingsFileAsItIs) {
  std::atomic<int> served{0};
  TLoopbackServer device([&](const std::string&) {
    return TLoopbackReply(TLoopbackServer::response(200, Page(++served)));
  });
  TempDir base;
  const std::string dir = base.path() + "new/lab";  // made by the start
  const std::string settings = base.file("lab.ini");
  // A bad value whose message box, shown at the start, nobody could close.
  WriteFileAtomically(settings, SettingsFor(device) + "HowOftenCrudeControl=often\r\n");
  THeadless run(dir, settings, 50);
  ASSERT_TRUE(WaitFor([&] { return served >= 4; })) << run.P().readAllStandardError().toStdString();
  EXPECT_EQ(run.Stop(), 0);
  EXPECT_NE(run.P().readAllStandardError().toStdString().find("Invalid value (non integer) value found in ini file"),
            std::string::npos)
      << "the box's text, on stderr";
  const std::string log = ReadFileBytes(dir + "/DtLgTavlo.txt");
  EXPECT_TRUE(HasRecord(log)) << log;
  EXPECT_TRUE(std::filesystem::exists(dir + "/TmpFrmWeb.txt"));
  EXPECT_EQ(ReadFileBytes(settings), SettingsFor(device) + "HowOftenCrudeControl=often\r\n")
      << "headless, the settings file is only read";
  EXPECT_NE(ReadFileBytes(settings).find("IPAddr=" + device.url("")), std::string::npos);
}

TEST(Executable, ASecondTavloInTheSameFolderLeavesItAloneAndAKilledOneBlocksNothing) {
  TLoopbackServer device(TLoopbackReply(TLoopbackServer::response(200, Page(1))));
  TempDir dir, other;
  const std::string settings = dir.file("Tavloini.txt");
  WriteFileAtomically(settings, SettingsFor(device));
  // Cycles of a minute: once it has started its journal the first run
  // writes nothing more while the second is tried.
  auto first = std::make_unique<THeadless>(dir.path(), settings, 60000);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir.file("DtLgTavlo.txt.pending")); }));
  QTest::qWait(300);
  std::map<std::string, std::pair<std::string, int64_t>> before;
  auto snapshot = [&] {
    std::map<std::string, std::pair<std::string, int64_t>> files;
    for (const std::string& f : FilesIn(dir.path())) {
      struct stat st {};
      ::stat(f.c_str(), &st);
      files[f] = {ReadFileBytes(f), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return files;
  };
  before = snapshot();
  ASSERT_TRUE(before.count(dir.file("DtLgTavlo.txt.pending")));

  for (const bool headless : {true, false}) {
    SCOPED_TRACE(headless ? "headless" : "under offscreen, not headless");
    QElapsedTimer t;
    t.start();
    QProcessEnvironment env = NoDisplay();
    QStringList args{"--dir", QString::fromStdString(dir.path()), "--settings", QString::fromStdString(settings)};
    if (headless) {
      args << "--headless";
    } else {
      env.insert("QT_QPA_PLATFORM", "offscreen");  // no box there: nobody could close it
    }
    const TExit second = RunToEnd(args, env, other.path());
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_EQ(second.code, 1);
    std::string shown = dir.path();
    shown.pop_back();
    EXPECT_EQ(second.err, "another Tavlo is already logging in " + shown + " (process " +
                              std::to_string(first->Pid()) + ")\n");
    EXPECT_TRUE(snapshot() == before) << "the second run changed a file of the first";
    EXPECT_EQ(FilesIn(other.path()), std::vector<std::string>{});
  }
  EXPECT_EQ(first->P().state(), QProcess::Running);
  EXPECT_EQ(first->Stop(), 0);
  // One run's header, nothing from the other start.
  EXPECT_EQ(ReadFileBytes(dir.file("DtLgTavlo.txt")),
            tavlo::test::CrLf(tavlo::test::KPreamble + tavlo::test::DefaultHeaderInFile()));

  // Killed, it leaves its lock file behind, and the next start goes ahead.
  first = std::make_unique<THeadless>(dir.path(), settings, 60000);
  ASSERT_TRUE(WaitFor([&] { return ReadFileBytes(dir.file("Tavlo.lock")) == std::to_string(first->Pid()) + "\n"; }));
  ::kill(static_cast<pid_t>(first->Pid()), SIGKILL);
  ASSERT_TRUE(first->P().waitForFinished(10000));
  THeadless next(dir.path(), settings, 60000);
  ASSERT_TRUE(WaitFor([&] { return ReadFileBytes(dir.file("Tavlo.lock")) == std::to_string(next.Pid()) + "\n"; }))
      << next.P().readAllStandardError().toStdString();
  EXPECT_EQ(next.Stop(), 0);
}

TEST(Executable, AStartInTheHomeFolderLogsInTheDataFolderNotInHome) {
  TLoopbackServer device(TLoopbackReply(TLoopbackServer::response(200, Page(1))));
  struct TCase {
    const char* dataHome;  // XDG_DATA_HOME below the home folder; none: the default
    const char* logDir;
  } cases[] = {{nullptr, ".local/share/tavlo/"}, {"data", "data/tavlo/"}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.logDir);
    TempDir home, elsewhere;
    const std::string settings = elsewhere.file("Tavloini.txt");
    WriteFileAtomically(settings, SettingsFor(device));
    QProcessEnvironment env = NoDisplay();
    env.insert("HOME", QString::fromStdString(home.path()));
    env.remove("XDG_DATA_HOME");
    if (c.dataHome) env.insert("XDG_DATA_HOME", QString::fromStdString(home.path() + c.dataHome));
    THeadless run("", settings, 60000, env, home.path());
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(home.path() + c.logDir + "DtLgTavlo.txt.pending"); }))
        << run.P().readAllStandardError().toStdString();
    EXPECT_EQ(run.Stop(), 0);
    EXPECT_TRUE(std::filesystem::exists(home.path() + c.logDir + "DtLgTavlo.txt"));
    for (const char* f : {"DtLgTavlo.txt", "DtLgTavlo.txt.pending", "Tavlo.lock"})
      EXPECT_FALSE(std::filesystem::exists(home.file(f))) << f;
  }
}

}  // namespace
