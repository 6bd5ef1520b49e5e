// The time zone is read once, not at every reading of the clock, yet a run
// follows the system's zone when its file changes: the records' time stamps
// move to the new zone without a restart. The zone file is changed only for
// the program, in a mount namespace of its own.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTest>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/FileSystem.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {
std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

TEST(Zone, ARunFollowsTheZoneFileWhenItChanges) {
  const std::string utc = "/usr/share/zoneinfo/UTC", tokyo = "/usr/share/zoneinfo/Asia/Tokyo";
  std::error_code ec;
  const std::string target = std::filesystem::canonical("/etc/localtime", ec);
  if (ec || !std::filesystem::exists(utc) || !std::filesystem::exists(tokyo))
    GTEST_SKIP() << "no zone files to change between";
  if (QProcess::execute("unshare", {"-m", "true"}) != 0) GTEST_SKIP() << "cannot make a mount namespace here";
  std::atomic<int> served{0};
  TLoopbackServer device([&](const std::string&) {
    ++served;
    return TLoopbackReply(TLoopbackServer::response(
        200, "<html>\r\n<head>\r\n<title>Device</title>\r\n</head>\r\n<!--NeXtLiNe4QRXdf001-->\r\n"
             "ABCD0123022150,021.47,065.20\r\n</html>\r\n"));
  });
  TempDir dir;
  const std::string zone = dir.file("zone"), work = dir.file("work"), settings = dir.file("Tavloini.txt");
  std::filesystem::copy_file(utc, zone);
  std::filesystem::create_directory(work);
  WriteFileAtomically(settings, "[MainElements]\r\nIPAddr=" + device.url("") + "\r\n");
  QProcess program;
  program.setProcessChannelMode(QProcess::MergedChannels);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove("TZ");
  program.setProcessEnvironment(env);
  // The zone file the system names is this test's copy, for the program only.
  program.start("unshare", {"-m", "sh", "-c",
                            QString::fromStdString("mount --bind '" + zone + "' '" + target + "' && exec '" +
                                                   TAVLO_EXE_PATH + "' --headless --cycle-ms 50 --dir '" + work +
                                                   "' --settings '" + settings + "'")});
  ASSERT_TRUE(program.waitForStarted(10000));
  auto fetches = [&](int n) {
    const int until = served.load() + n;
    for (int i = 0; i < 1000 && served.load() < until; ++i) QTest::qWait(10);
    return served.load() >= until;
  };
  ASSERT_TRUE(fetches(20)) << program.readAll().toStdString();
  // Rewritten in place, as a package update or a tool would.
  {
    std::ofstream out(zone, std::ios::binary | std::ios::trunc);
    out << Bytes(tokyo);
  }
  ASSERT_TRUE(fetches(40));
  ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
  ASSERT_TRUE(program.waitForFinished(10000));
  // Time stamps of the records: UTC ones, then Tokyo's, nine hours on.
  const std::string log = Bytes(work + "/DtLgTavlo.txt");
  const std::regex record(R"((\d\d[1-9a-c]\d\d)([a-x])\d\d,1,)");
  std::vector<int> hours;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), record); it != std::sregex_iterator(); ++it)
    hours.push_back((*it)[2].str()[0] - 'a');
  ASSERT_GT(hours.size(), 40u);
  const int first = hours.front(), last = hours.back();
  // (Ten, should an hour have ended meanwhile.)
  const int moved = (last - first + 24) % 24;
  EXPECT_TRUE(moved == 9 || moved == 10) << "first hour " << first << ", last " << last;
  // Once changed, it stays changed: the hours go one way only.
  size_t changes = 0;
  for (size_t i = 1; i < hours.size(); ++i) changes += hours[i] != hours[i - 1];
  EXPECT_LE(changes, 2u);
}
