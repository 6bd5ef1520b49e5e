// The Debian package, made from this build with CPack and unpacked into a
// temporary root with dpkg -x (not installed on the machine): the tree a
// user gets, its desktop entries and user unit as their own checkers see
// them, and the installed program run from there.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <csignal>
#include <filesystem>

#include "platform/FileSystem.h"
#include "support/TempDir.h"

using tavlo::ReadFileBytes;
using tavlo::WriteFileAtomically;
using tavlo::test::TempDir;

namespace {

struct TResult {
  int code = -1;
  std::string out;  // stdout and stderr together
};

TResult RunTool(const QString& program, const QStringList& args, int timeoutMs = 90000,
            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.setProcessEnvironment(env);
  p.start(program, args);
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished();
    return {-1, "timed out: " + p.readAll().toStdString()};
  }
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAll().toStdString()};
}

// systemd-analyze's verdict on a user unit of this text, as instance "lab".
TResult VerifyUserUnit(const std::string& text) {
  TempDir units, runtime;
  WriteFileAtomically(units.file("tavlo@lab.service"), text);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.path()));
  return RunTool("systemd-analyze", {"verify", "--user", QString::fromStdString(units.file("tavlo@lab.service"))},
                 90000, env);
}

TEST(Package, UnpacksIntoATreeWhoseEntriesUnitAndProgramsWork) {
  TempDir work, root;
  const TResult cpack = RunTool(TAVLO_CPACK_COMMAND, {"-G", "DEB", "--config", TAVLO_BUILD_DIR "/CPackConfig.cmake",
                                                  "-B", QString::fromStdString(work.path())});
  ASSERT_EQ(cpack.code, 0) << cpack.out;
  std::string arch = RunTool("dpkg", {"--print-architecture"}).out;
  arch.resize(arch.find('\n'));
  const std::string deb = work.file("tavlo_" TAVLO_VERSION "_" + arch + ".deb");
  const std::string demoDeb = work.file("tavlo-demo-device_" TAVLO_VERSION "_" + arch + ".deb");
  ASSERT_TRUE(std::filesystem::exists(deb)) << cpack.out;
  ASSERT_TRUE(std::filesystem::exists(demoDeb)) << cpack.out;

  // What dpkg-shlibdeps found: the libraries the programs are linked with.
  // Only the demo device needs cpp-httplib, and only its package says so.
  const TResult depends = RunTool("dpkg-deb", {"--field", QString::fromStdString(deb), "Depends"});
  for (const char* lib : {"libc6", "libqt6widgets6", "libcurl4", "libmicrohttpd12", "libre2-9"})
    EXPECT_NE(depends.out.find(lib), std::string::npos) << lib << " in " << depends.out;
  EXPECT_EQ(depends.out.find("httplib"), std::string::npos) << depends.out;
  const TResult demoDepends = RunTool("dpkg-deb", {"--field", QString::fromStdString(demoDeb), "Depends"});
  EXPECT_NE(demoDepends.out.find("libcpp-httplib"), std::string::npos) << demoDepends.out;
  // apt shows the long description wrapped: its lines start with one space.
  const TResult description = RunTool("dpkg-deb", {"--field", QString::fromStdString(deb), "Description"});
  EXPECT_EQ(description.out.find("\n  "), std::string::npos) << description.out;

  ASSERT_EQ(RunTool("dpkg", {"-x", QString::fromStdString(deb), QString::fromStdString(root.path())}).code, 0);
  ASSERT_EQ(RunTool("dpkg", {"-x", QString::fromStdString(demoDeb), QString::fromStdString(root.path())}).code, 0);
  const std::string usr = root.path() + "usr/";
  for (const char* f : {"bin/tavlo", "bin/tavlo-history", "libexec/tavlo/tavlo-demo-device",
                        "share/applications/org.example.tavlo.desktop",
                        "share/applications/org.example.tavlo.history.desktop",
                        "share/icons/hicolor/scalable/apps/tavlo.svg", "share/metainfo/org.example.tavlo.metainfo.xml",
                        "share/mime/packages/tavlo.xml", "share/man/man1/tavlo.1.gz",
                        "share/man/man1/tavlo-history.1.gz", "lib/systemd/user/tavlo@.service",
                        "share/doc/tavlo/copyright", "share/doc/tavlo/changelog.gz", "share/doc/tavlo/tavlo.rules.yml",
                        "share/doc/tavlo-demo-device/copyright"})
    EXPECT_TRUE(std::filesystem::exists(usr + f)) << f;
  EXPECT_FALSE(std::filesystem::exists(usr + "bin/tavlo-demo-device"));
  for (const char* f : {"bin/tavlo", "bin/tavlo-history", "libexec/tavlo/tavlo-demo-device"})
    EXPECT_NE(std::filesystem::status(usr + f).permissions() & std::filesystem::perms::others_exec,
              std::filesystem::perms::none)
        << f;

  const TResult appstream = RunTool("appstreamcli", {"validate", "--pedantic", "--no-net",
                                                     QString::fromStdString(usr + "share/metainfo/org.example.tavlo.metainfo.xml")});
  EXPECT_EQ(appstream.code, 0) << appstream.out;
  EXPECT_EQ(appstream.out.find("\nW:"), std::string::npos) << appstream.out;
  EXPECT_EQ(appstream.out.find("\nI:"), std::string::npos) << appstream.out;
  EXPECT_EQ(appstream.out.find("\nP:"), std::string::npos) << appstream.out;

  const TResult desktop = RunTool("desktop-file-validate", {QString::fromStdString(usr + "share/applications/org.example.tavlo.desktop"),
                                                        QString::fromStdString(usr + "share/applications/org.example.tavlo.history.desktop")});
  EXPECT_EQ(desktop.code, 0) << desktop.out;
  EXPECT_EQ(desktop.out, "");

  // The programs parse what comes over the network: built with the
  // distribution's hardening (PIE, stack protector, fortified functions,
  // relocations read-only and bound at start), lintian finds nothing to say.
  const TResult lintian = RunTool("lintian", {"--display-info", "--tags",
                                              "hardening-no-bindnow,hardening-no-fortify-functions,"
                                              "hardening-no-pie,hardening-no-relro",
                                              QString::fromStdString(deb)},
                                  300000);
  EXPECT_EQ(lintian.code, 0) << lintian.out;
  EXPECT_EQ(lintian.out.find("hardening"), std::string::npos) << lintian.out;

  // The unit runs the program systemd finds in /usr/bin; here it is checked
  // against the unpacked one, as instance "lab".
  const std::string unit = ReadFileBytes(usr + "lib/systemd/user/tavlo@.service");
  const std::string exec =
      "ExecStart=tavlo --headless --dir %h/.local/share/tavlo/%i --settings %h/.local/share/tavlo/%i/Tavloini.txt\n";
  ASSERT_NE(unit.find(exec), std::string::npos) << unit;
  for (const char* line : {"Restart=on-failure\n", "TimeoutStopSec=", "NoNewPrivileges=yes\n", "Type=notify\n",
                           "NotifyAccess=main\n", "WatchdogSec="})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  std::string lab = unit;
  lab.replace(lab.find("ExecStart=tavlo"), 15, "ExecStart=" + usr + "bin/tavlo");
  const TResult verify = VerifyUserUnit(lab);
  EXPECT_EQ(verify.code, 0) << verify.out;
  EXPECT_EQ(verify.out, "") << "not even a warning";

  // The installed program: its version, and one run per folder.
  const QString tavlo = QString::fromStdString(usr + "bin/tavlo");
  EXPECT_EQ(RunTool(tavlo, {"--version"}).out, "tavlo " TAVLO_VERSION "\n");
  TempDir folder;
  // A headless run reads its device from its own settings file.
  WriteFileAtomically(folder.file("Tavloini.txt"), "[MainElements]\r\nIPAddr=127.0.0.1:9\r\n");
  const QStringList args{"--headless", "--dir", QString::fromStdString(folder.path()), "--settings",
                         QString::fromStdString(folder.file("Tavloini.txt"))};
  QProcess first;
  first.start(tavlo, args);
  ASSERT_TRUE(first.waitForStarted(30000));
  QElapsedTimer t;
  t.start();
  while (!std::filesystem::exists(folder.file("DtLgTavlo.txt.pending")) && t.elapsed() < 30000) QTest::qWait(20);
  ASSERT_TRUE(std::filesystem::exists(folder.file("DtLgTavlo.txt.pending")));
  t.restart();
  const TResult second = RunTool(tavlo, args, 10000);
  EXPECT_LT(t.elapsed(), 1000);
  EXPECT_EQ(second.code, 1) << second.out;
  EXPECT_NE(second.out.find("another Tavlo is already logging in"), std::string::npos) << second.out;
  ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
  ASSERT_TRUE(first.waitForFinished(10000));
  EXPECT_EQ(first.exitCode(), 0);
  EXPECT_TRUE(std::filesystem::exists(folder.file("DtLgTavlo.txt")));
}

}  // namespace

namespace {
const std::string KUnitArgs =
    " --headless --dir %h/.local/share/tavlo/%i --settings %h/.local/share/tavlo/%i/Tavloini.txt\n";
}

// `cmake --install build --prefix ~/.local`, as the README says: the unit
// names the program where this install put it, not where the build was
// configured to go, and systemd can start it. An install to /usr or
// /usr/local names it bare, as the package does (systemd looks there).
TEST(Install, TheUnitRunsTheProgramWhereTheInstallPutIt) {
  struct TCase {
    const char* name;
    const char* prefix;  // "": none given; the configured one holds
    bool destdir;        // staged, as a package build does
  } cases[] = {
      {"the configured prefix", "", true},
      {"--prefix /usr", "/usr", true},
      {"--prefix ~/.local", "home/.local", false},
      {"--prefix with a blank and a per cent sign", "my files 100%/.local", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    std::string prefix = c.prefix;
    if (!prefix.empty() && prefix[0] != '/') prefix = root.file(prefix);
    QStringList args{"--install", TAVLO_BUILD_DIR};
    if (!prefix.empty()) args << "--prefix" << QString::fromStdString(prefix);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (c.destdir) env.insert("DESTDIR", QString::fromStdString(root.path()));
    const TResult install = RunTool(TAVLO_CMAKE_COMMAND, args, 120000, env);
    ASSERT_EQ(install.code, 0) << install.out;

    const std::string installedAt = prefix.empty() ? TAVLO_INSTALL_PREFIX : prefix;
    const std::string staged = (c.destdir ? root.path().substr(0, root.path().size() - 1) : "") + installedAt;
    const std::string unit = ReadFileBytes(staged + "/lib/systemd/user/tavlo@.service");
    std::string exec = installedAt + "/bin/tavlo";
    const bool bare = installedAt == "/usr" || installedAt == "/usr/local";
    if (bare) {
      exec = "tavlo";
    } else if (exec.find(' ') != std::string::npos) {
      std::string quoted;
      for (char ch : exec) quoted += ch == '%' ? std::string("%%") : std::string(1, ch);
      exec = "\"" + quoted + "\"";
    }
    ASSERT_NE(unit.find("\nExecStart=" + exec + KUnitArgs), std::string::npos) << unit;
    EXPECT_TRUE(std::filesystem::exists(staged + "/bin/tavlo"));
    // A bare name is found in the system's folders, where this program is
    // not: it is checked as the staged one.
    std::string checked = unit;
    if (bare) checked.replace(checked.find("ExecStart=tavlo"), 15, "ExecStart=" + staged + "/bin/tavlo");
    const TResult verify = VerifyUserUnit(checked);
    EXPECT_EQ(verify.code, 0) << verify.out;
    EXPECT_EQ(verify.out, "") << "not even a warning";
  }
}
