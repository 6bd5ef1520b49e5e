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

TEST(Package, UnpacksIntoATreeWhoseEntriesUnitAndProgramsWork) {
  TempDir work, root;
  const TResult cpack = RunTool(TAVLO_CPACK_COMMAND, {"-G", "DEB", "--config", TAVLO_BUILD_DIR "/CPackConfig.cmake",
                                                  "-B", QString::fromStdString(work.path())});
  ASSERT_EQ(cpack.code, 0) << cpack.out;
  const std::string arch = RunTool("dpkg", {"--print-architecture"}).out;
  const std::string deb = work.file("tavlo_" TAVLO_VERSION "_" + arch.substr(0, arch.find('\n')) + ".deb");
  ASSERT_TRUE(std::filesystem::exists(deb)) << cpack.out;

  // What dpkg-shlibdeps found: the libraries the programs are linked with.
  const TResult depends = RunTool("dpkg-deb", {"--field", QString::fromStdString(deb), "Depends"});
  for (const char* lib : {"libc6", "libqt6widgets6", "libcurl4", "libmicrohttpd12", "libre2-9"})
    EXPECT_NE(depends.out.find(lib), std::string::npos) << lib << " in " << depends.out;

  ASSERT_EQ(RunTool("dpkg", {"-x", QString::fromStdString(deb), QString::fromStdString(root.path())}).code, 0);
  const std::string usr = root.path() + "usr/";
  for (const char* f : {"bin/tavlo", "bin/tavlo-history", "bin/tavlo-demo-device",
                        "share/applications/tavlo.desktop", "share/applications/tavlo-history.desktop",
                        "share/icons/hicolor/scalable/apps/tavlo.svg", "share/metainfo/tavlo.metainfo.xml",
                        "lib/systemd/user/tavlo@.service", "share/doc/tavlo/copyright",
                        "share/doc/tavlo/changelog.gz"})
    EXPECT_TRUE(std::filesystem::exists(usr + f)) << f;
  for (const char* f : {"bin/tavlo", "bin/tavlo-history", "bin/tavlo-demo-device"})
    EXPECT_NE(std::filesystem::status(usr + f).permissions() & std::filesystem::perms::others_exec,
              std::filesystem::perms::none)
        << f;

  const TResult desktop = RunTool("desktop-file-validate", {QString::fromStdString(usr + "share/applications/tavlo.desktop"),
                                                        QString::fromStdString(usr + "share/applications/tavlo-history.desktop")});
  EXPECT_EQ(desktop.code, 0) << desktop.out;
  EXPECT_EQ(desktop.out, "");

  // The unit runs the program systemd finds in /usr/bin; here it is checked
  // against the unpacked one, as instance "lab".
  const std::string unit = ReadFileBytes(usr + "lib/systemd/user/tavlo@.service");
  const std::string exec =
      "ExecStart=tavlo --headless --dir %h/.local/share/tavlo/%i --settings %h/.local/share/tavlo/%i/Tavloini.txt\n";
  ASSERT_NE(unit.find(exec), std::string::npos) << unit;
  for (const char* line : {"Restart=on-failure\n", "TimeoutStopSec=", "NoNewPrivileges=yes\n", "Type=notify\n",
                           "NotifyAccess=main\n", "WatchdogSec="})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  TempDir units, runtime;
  std::string lab = unit;
  lab.replace(lab.find("ExecStart=tavlo"), 15, "ExecStart=" + usr + "bin/tavlo");
  WriteFileAtomically(units.file("tavlo@lab.service"), lab);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.path()));
  const TResult verify =
      RunTool("systemd-analyze", {"verify", "--user", QString::fromStdString(units.file("tavlo@lab.service"))}, 90000, env);
  EXPECT_EQ(verify.code, 0) << verify.out;
  EXPECT_EQ(verify.out, "") << "not even a warning";

  // The installed program: its version, and one run per folder.
  const QString tavlo = QString::fromStdString(usr + "bin/tavlo");
  EXPECT_EQ(RunTool(tavlo, {"--version"}).out, "tavlo " TAVLO_VERSION "\n");
  TempDir folder;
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
