// The read-only sections [Channels] and [Device]: what they give the run,
// what a bad entry says, and a settings file that holds a password.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "poll/PollFixture.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

const std::string KSections =
    "[Channels]\r\n"
    "Read 2=regex:Humidity: ([0-9.]+) %\r\nName 2=Humidity\r\nUnit 2=%\r\n"
    "Read 3=regex:no group\r\n"
    "[Device]\r\n"
    "CAFile=/etc/tavlo/device.pem\r\nInsecure=1\r\nUser=ann\r\nPassword=pa55-w0rd\r\n";

}  // namespace

TEST(DeviceSettingsValue, ReadOnlyWhatTheUserWrote) {
  TempDir dir;
  struct TCase {
    std::string device;
    THttpOptions want;
  };
  const TCase cases[] = {
      {"", {}},
      {"[Device]\r\nCAFile=/a/b.pem\r\nUser=ann\r\nPassword=p w\r\n", {"/a/b.pem", false, "ann", "p w"}},
      {"[Device]\r\nInsecure=1\r\n", {"", true, "", ""}},
      {"[Device]\r\nInsecure=yes\r\n", {"", false, "", ""}},
      {"[Device]\r\nInsecure=0\r\n", {"", false, "", ""}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.device);
    WriteFileAtomically(dir.file("s.txt"), c.device);
    const TSettings s = ReadSettingsFrom(TIniFile(dir.file("s.txt")));
    EXPECT_EQ(s.device.caFile, c.want.caFile);
    EXPECT_EQ(s.device.insecure, c.want.insecure);
    EXPECT_EQ(s.device.user, c.want.user);
    EXPECT_EQ(s.device.password, c.want.password);
    EXPECT_FALSE(s.channels.present);
    EXPECT_TRUE(s.messages.empty());
  }
  WriteFileAtomically(dir.file("s.txt"), KSections);
  const TSettings s = ReadSettingsFrom(TIniFile(dir.file("s.txt")));
  EXPECT_TRUE(s.channels.present);
  ASSERT_EQ(s.channels.channels.size(), 1u);
  EXPECT_EQ(s.channels.channels[0].name, "Humidity");
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0].rfind("Error in ini file [Channels] Read 3: ", 0), 0u) << s.messages[0];
}

// The sections come through a run as the user wrote them; the file that
// holds the password is the owner's alone from the start, and stays so when
// it is written back at close. Insecure=1 is news in the log, not an error,
// and the password is in no line the run writes.
TEST_F(AppFixture, APasswordMakesTheSettingsFileTheOwnersAlone) {
  TLoopbackServer device(TLoopbackReply(TLoopbackServer::response(200, ValidPage())));
  const std::string settings = "[MainElements]\r\nIPAddr=" + device.url("") + "\r\n" + KSections;
  WriteSettings(settings);
  ASSERT_EQ(::chmod(ExeFile(KIniFileName).c_str(), 0644), 0);
  Start();
  EXPECT_EQ(ModeOf(ExeFile(KIniFileName)), 0600u);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("[Channels] Read 3: "), std::string::npos) << boxes[0];
  // The bad channel's message only.
  EXPECT_EQ(F().stats.errors, 1);
  int insecureLines = 0;
  for (const std::string& line : F().meLog->Lines())
    insecureLines += line.find("Insecure=1") != std::string::npos && line.find("not checked") != std::string::npos;
  EXPECT_EQ(insecureLines, 1);
  Tick();
  CloseMain();
  EXPECT_EQ(ModeOf(ExeFile(KIniFileName)), 0600u);
  const std::string after = Read(ExeFile(KIniFileName));
  EXPECT_NE(after.find(KSections), std::string::npos) << after;
  for (const char* file : {KErrLogFileName, KDataLogFileName})
    EXPECT_EQ(Read(WorkFile(file)).find("pa55-w0rd"), std::string::npos) << file;
}

// Without a password the file keeps the mode it has.
TEST_F(AppFixture, WithoutAPasswordTheFilesModeIsLeftAlone) {
  WriteSettings("[Device]\r\nUser=ann\r\n");
  ASSERT_EQ(::chmod(ExeFile(KIniFileName).c_str(), 0644), 0);
  Start();
  CloseMain();
  EXPECT_EQ(ModeOf(ExeFile(KIniFileName)), 0644u);
}
