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

// The sign-in, header, certificate and secret keys: what each gives the
// fetch, and what a bad one says. A message never quotes a header's value
// or the secret: they are keys to keep.
TEST(DeviceSettingsValue, SignInCertificateAndSecretKeys) {
  TempDir dir;
  const std::string pin = "sha256//" + std::string(43, 'A') + "=";
  const std::string otherPin = "sha256//" + std::string(42, 'b') + "0=";
  struct TCase {
    std::string device;
    THttpAuth auth;
    std::string token;
    std::vector<std::string> headers;
    std::string pin, tlsName, secret;
    std::string message;  // the start of the one message after "Error in ini file [Device] "; "" for none
  };
  const TCase cases[] = {
      {"", THttpAuth::Any, "", {}, "", "", "", ""},
      {"Auth=Digest\r\nUser=admin\r\n", THttpAuth::Digest, "", {}, "", "", "", ""},
      {"Auth=basic\r\n", THttpAuth::Basic, "", {}, "", "", "", ""},
      {"Auth=ANY\r\n", THttpAuth::Any, "", {}, "", "", "", ""},
      {"Auth=ntlm\r\n", THttpAuth::Any, "", {}, "", "", "", "Auth: \"ntlm\" is not basic, digest or any"},
      {"Token=abc.def\r\n", THttpAuth::Any, "abc.def", {}, "", "", "", ""},
      {"Token=abc\r\nUser=ann\r\n", THttpAuth::Any, "abc", {}, "", "", "", "Token: a Token and a User"},
      {"Header=X-Api-Key: 0123abcd\r\n", THttpAuth::Any, "", {"X-Api-Key: 0123abcd"}, "", "", "", ""},
      {"Header 1=X-A:1\r\nHeader 2=X-B:   two words\r\n", THttpAuth::Any, "", {"X-A: 1", "X-B: two words"}, "", "",
       "", ""},
      {"Header 9=X-A: 1\r\n", THttpAuth::Any, "", {}, "", "", "", "Header 9: a device takes Header 1 to Header 8"},
      {"Header=X-Api-Key 0123abcd\r\n", THttpAuth::Any, "", {}, "", "", "", "Header: \"...\" is not \"Name: value\""},
      {"Header=X-Api-Key:\r\n", THttpAuth::Any, "", {}, "", "", "", "Header: \"X-Api-Key: ...\" is not"},
      {"Header=Content-Length: 0123abcd\r\n", THttpAuth::Any, "", {}, "", "", "",
       "Header: \"Content-Length: ...\" would change how the request ends"},
      {"Token=t\r\nHeader=Authorization: 0123abcd\r\n", THttpAuth::Any, "t", {}, "", "", "",
       "Header: \"Authorization: ...\" would stand beside"},
      {"PinnedKey=" + pin + "\r\n", THttpAuth::Any, "", {}, pin, "", "", ""},
      {"PinnedKey=" + pin + ";" + otherPin + "\r\n", THttpAuth::Any, "", {}, pin + ";" + otherPin, "", "", ""},
      {"PinnedKey=sha256//short=\r\n", THttpAuth::Any, "", {}, "", "", "", "PinnedKey: \"sha256//short=\" is not"},
      {"PinnedKey=" + pin.substr(0, 50) + "!=\r\n", THttpAuth::Any, "", {}, "", "", "", "PinnedKey: "},
      {"TLSName=bridge-001788\r\n", THttpAuth::Any, "", {}, "", "bridge-001788", "", ""},
      {"TLSName=bridge 17\r\n", THttpAuth::Any, "", {}, "", "", "", "TLSName: \"bridge 17\" is not a host name"},
      {"Secret=0123abcd\r\n", THttpAuth::Any, "", {}, "", "", "0123abcd", ""},
      {"Secret=0123abc\r\n", THttpAuth::Any, "", {}, "", "", "", "Secret: at least 8 characters are needed (7 given)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.device);
    WriteFileAtomically(dir.file("s.txt"), "[Device]\r\n" + c.device);
    const TSettings s = ReadSettingsFrom(TIniFile(dir.file("s.txt")));
    EXPECT_EQ(s.device.auth, c.auth);
    EXPECT_EQ(s.device.token, c.token);
    EXPECT_EQ(s.device.headers, c.headers);
    EXPECT_EQ(s.device.pinnedKey, c.pin);
    EXPECT_EQ(s.device.tlsName, c.tlsName);
    EXPECT_EQ(s.device.secret, c.secret);
    if (c.message.empty()) {
      EXPECT_TRUE(s.messages.empty()) << s.messages[0];
      continue;
    }
    ASSERT_EQ(s.messages.size(), 1u);
    const std::string said = s.messages[0];
    EXPECT_EQ(said.rfind("Error in ini file [Device] " + c.message, 0), 0u) << said;
    for (const char* kept : {"0123abcd", "0123abc"}) EXPECT_EQ(said.find(kept), std::string::npos) << said;
  }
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
