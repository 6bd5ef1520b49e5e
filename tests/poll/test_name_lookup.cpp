// A device name whose lookup never answers: the built program, asked to stop
// during that lookup, ends within a second instead of waiting for the
// resolver. The program runs in a network and mount namespace of its own,
// where the only name server is a socket on loopback that never answers.
#include <gtest/gtest.h>

#include <QFile>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/FileSystem.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

constexpr int kNoNamespace = 77;

// In the child, before exec: everything here must work or the child ends
// with kNoNamespace, and the test is skipped (it needs root).
[[noreturn]] void ExecInSilentDnsNamespace(const std::string& exe, const std::string& workDir,
                                           const std::string& resolvConf) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoNamespace);
  if (::mount(resolvConf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) ::_exit(kNoNamespace);
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) ::_exit(kNoNamespace);
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) ::_exit(kNoNamespace);
  // The name server: it takes every query and answers none. The program
  // inherits the sockets, so they live exactly as long as it does.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::bind(udp, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) ::_exit(kNoNamespace);
  if (::bind(tcp, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(tcp, 8) != 0) ::_exit(kNoNamespace);
  if (::chdir(workDir.c_str()) != 0) ::_exit(kNoNamespace);
  ::execl(exe.c_str(), exe.c_str(), "--headless", "--cycle-ms", "100", "--dir", workDir.c_str(),
          static_cast<char*>(nullptr));
  ::_exit(127);
}

}  // namespace

TEST(NameLookup, StopDuringALookupThatNeverAnswersEndsWithinASecond) {
  TempDir exeDir, workDir;
  const QString exe = QString::fromStdString(exeDir.file("tavlo"));
  ASSERT_TRUE(QFile::copy(TAVLO_EXE_PATH, exe));
  QFile::setPermissions(exe, QFile::permissions(exe) | QFileDevice::ExeOwner);
  WriteFileAtomically(exeDir.file("Tavloini.txt"), "[MainElements]\r\nIPAddr=sensor.tavlo-test.example:8080\r\n");
  WriteFileAtomically(exeDir.file("resolv.conf"), "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n");

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ExecInSilentDnsNamespace(exe.toStdString(), workDir.path(), exeDir.file("resolv.conf"));

  // The first cycle, 0.1 s after start, begins the lookup; give the program
  // time to start and to be well inside it.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no network namespace here";
    FAIL() << "the program ended by itself, status " << status;
  }
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_LT(tookMs, 1000);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string errLog = ReadFileBytes(workDir.file("ErrLgTavlo.txt"));
  EXPECT_NE(errLog.find("sensor.tavlo-test.example:8080/index.htm: abandoned: the program is closing"),
            std::string::npos)
      << errLog;
}
