// Setting up a device from the command line, as a newcomer does: the built
// program's --check on broken and good settings files, and --once against the
// demo device and a closed port. Neither may write anything.
#include <gtest/gtest.h>

#include <QProcess>
#include <filesystem>
#include <regex>
#include <set>

#include "app/CommandLine.h"
#include "platform/FileSystem.h"
#include "support/DemoDevice.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

using tavlo::WriteFileAtomically;
using tavlo::test::TDemoDevice;
using tavlo::test::TempDir;

namespace {

struct TRun {
  int code = -1;
  std::string out, err;
};

// Runs the built program to its end in workDir and returns its exit code with both output streams,
// kept apart because the tests look for the report on standard output and use standard error only
// to explain a failure.
TRun RunTavlo(const QStringList& args, const std::string& workDir) {
  QProcess p;
  p.setWorkingDirectory(QString::fromStdString(workDir));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Without these two variables the child inherits neither an X display nor a chosen Qt platform,
  // so --check and --once have to work from a bare terminal.
  env.remove("DISPLAY");
  env.remove("QT_QPA_PLATFORM");
  p.setProcessEnvironment(env);
  p.start(TAVLO_EXE_PATH, args);
  // A run that hangs is killed after 60 s; the second wait lets the process really end before its
  // status and output are read.
  if (!p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished();
  }
  // An exit code means something only after a normal exit. A crash or the kill above gives -1,
  // which matches neither the 0 nor the 1 the tests expect.
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
          p.readAllStandardError().toStdString()};
}

// Every file under the folder, with its size: what a run may not change.
std::set<std::pair<std::string, uintmax_t>> Tree(const std::string& dir) {
  std::set<std::pair<std::string, uintmax_t>> out;
  // Folders go in with size 0, so a new empty one shows too, and the set makes two trees
  // comparable whatever order the iterator walks them in.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out.insert({e.path().string(), e.is_regular_file() ? e.file_size() : 0});
  return out;
}

// Starts with its own section header, so it can be appended to any [MainElements] text that ends
// in a line break. The degree sign is written as UTF-8 bytes, and the literal is split before "C"
// because C is a hex digit and would otherwise be taken into the \xB0 escape.
const char* const KStatusChannels =
    "[Channels]\r\n"
    "Read 2=regex:Temperature: (-?[0-9.]+) \xC2\xB0" "C\r\n"
    "Name 2=Temperature\r\n"
    "Unit 2=\xC2\xB0" "C\r\n"
    "Read 3=regex:Humidity: ([0-9.]+) %\r\n"
    "Name 3=Humidity\r\n"
    "Unit 3=%\r\n"
    "Read 4=regex:Pressure: ([0-9.]+) hPa\r\n"
    "Name 4=Pressure\r\n"
    "Unit 4=hPa\r\n";

}  // namespace

TEST(DeviceCheck, CheckNamesEachProblemWithItsLineAndKeyAndWritesNothing) {
  struct TCase {
    const char* name;
    std::string file;
    std::string wanted;  // in the report: "FILE:LINE: [Section] Key"
  };
  const std::vector<TCase> cases = {
      {"bad pattern", "[MainElements]\r\nIPAddr=127.0.0.1\r\n[Channels]\r\nRead 3=regex:(unclosed\r\n", ":4: [Channels] Read 3: "},
      {"two groups", "[Channels]\r\nName 2=T\r\nRead 2=regex:(a)(b)\r\n", ":3: [Channels] Read 2: "},
      {"unknown kind", "[Channels]\r\nRead 5=xpath://td\r\n", ":2: [Channels] Read 5: "},
      {"publish port", "[Publish]\r\nPort=http\r\n", ":2: [Publish] Port: "},
      {"publish bind", "[MainElements]\r\nPage=x\r\n\r\n[Publish]\r\nPort=9109\r\nBind=127.1\r\n", ":6: [Publish] Bind: "},
      {"colour", "[Colors]\r\nPColor 0=FF0000\r\nPColor 3=12FF8\r\n", ":3: [Colors] PColor 3: "},
      {"how often", "[MainElements]\r\nHowOftenCrudeControl=abc\r\n", ":2: [MainElements] HowOftenCrudeControl: "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string ini = dir.file("Tavloini.txt");
    WriteFileAtomically(ini, c.file);
    // Taken after the settings file is written, so any difference later comes from the run itself.
    const auto before = Tree(dir.path());
    const TRun r = RunTavlo({"--check", "--settings", QString::fromStdString(ini)}, dir.path());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(ini + c.wanted), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 problem(s) found."), std::string::npos) << r.out;
    EXPECT_EQ(Tree(dir.path()), before) << "nothing written";
  }
}

TEST(DeviceCheck, CheckPassesTheReadmeExamplesAndSaysHowEachChannelIsRead) {
  TempDir dir;
  const std::string ini = dir.file("Tavloini.txt");
  // The address carries a user and a password: the report must show "demo@" and leave "secret" out
  // of everything it prints. The test starts no server for this address, as --check is to judge
  // the settings alone.
  WriteFileAtomically(ini, std::string("[MainElements]\r\nIPAddr=demo:secret@127.0.0.1:8080\r\nPage=status.htm\r\n") +
                               KStatusChannels);
  const TRun r = RunTavlo({"--check", "--settings", QString::fromStdString(ini)}, dir.path());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Watched page: demo@127.0.0.1:8080/status.htm\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Channel 3: Humidity, %, regex:Humidity: ([0-9.]+) %\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No problems found."), std::string::npos) << r.out;

  // No file at all is a problem too: a start would fall back to the demo address.
  const TRun missing = RunTavlo({"--check", "--settings", QString::fromStdString(dir.file("none.txt"))}, dir.path());
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.out.find("none.txt"), std::string::npos) << missing.out;
}

TEST(DeviceCheck, OnceFetchesNowAndPrintsReadingsAndRecordLinesWithoutWritingInTheFolder) {
  TDemoDevice device({});
  ASSERT_GT(device.port(), 0) << device.banner();
  TempDir dir;
  const std::string ini = dir.file("Tavloini.txt");
  WriteFileAtomically(ini, "[MainElements]\r\nIPAddr=127.0.0.1:" + std::to_string(device.port()) +
                               "\r\nPage=status.htm\r\n" + KStatusChannels);
  const auto before = Tree(dir.path());
  const TRun r = RunTavlo({"--once", "--settings", QString::fromStdString(ini)}, dir.path());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Fetch: ok"), std::string::npos) << r.out;
  for (const char* channel : {"Channel 2 (Temperature): ", "Channel 3 (Humidity): ", "Channel 4 (Pressure): "})
    EXPECT_NE(r.out.find(channel), std::string::npos) << channel << " in " << r.out;
  // A channel's label alone does not prove that a value was found for it, so the text for a
  // missing one must be absent as well.
  EXPECT_EQ(r.out.find("no reading"), std::string::npos) << r.out;
  // Three record lines, one per channel, in the data log's layout.
  const std::regex record(R"(\n  \d{1,2}[1-9abc]\d\d[a-x]\d\d,([234]),\s*-?[0-9.]+,\s+0(?=\n))");
  // The pattern only looks ahead at the closing line break and leaves it for the next match, which
  // needs it as its own first character. If it were consumed, adjacent lines for channels 2, 3 and
  // 4 would yield just 2 and 4. Group 1 is the channel digit.
  std::set<std::string> recorded;
  for (std::sregex_iterator m(r.out.begin(), r.out.end(), record), end; m != end; ++m) recorded.insert((*m)[1]);
  EXPECT_EQ(recorded, (std::set<std::string>{"2", "3", "4"})) << r.out;
  EXPECT_EQ(Tree(dir.path()), before) << "nothing written in the folder";

  // A closed port: the reason, and exit 1.
  const int closed = tavlo::test::TLoopbackServer::unusedPort();
  // Reuses the same settings file, so this has to come after the folder has been compared with its
  // earlier state.
  WriteFileAtomically(ini, "[MainElements]\r\nIPAddr=127.0.0.1:" + std::to_string(closed) + "\r\nPage=status.htm\r\n" +
                               KStatusChannels);
  const TRun refused = RunTavlo({"--once", "--settings", QString::fromStdString(ini)}, dir.path());
  EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("Fetch: failed"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("connection refused"), std::string::npos) << refused.out;
}

TEST(DeviceCheck, CheckAndOnceRefuseWhatTheyCannotUse) {
  tavlo::TCommandLine options;
  // ParseCommandLine returns its complaint as text, and an empty string means the arguments were
  // accepted. The wording is pinned for this pair only; for --once with --headless any complaint
  // will do.
  EXPECT_EQ(tavlo::ParseCommandLine({"--check", "--once"}, options), "--check and --once cannot be given together");
  EXPECT_NE(tavlo::ParseCommandLine({"--once", "--headless"}, options), "");
  EXPECT_EQ(tavlo::ParseCommandLine({"--check", "--settings", "x.txt"}, options), "");
  EXPECT_TRUE(options.check);
}
