// Setting up a device from the command line, as a newcomer does: the built
// program's --check on broken and good settings files, and --once against the
// demo device and a closed port. Neither may write anything.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <set>

#include "app/CommandLine.h"
#include "app/DeviceCheck.h"
#include "platform/FileSystem.h"
#include "support/DemoDevice.h"
#include "support/LoopbackServer.h"
#include "support/TempDir.h"

using tavlo::WriteFileAtomically;
using tavlo::test::TDemoDevice;
using tavlo::test::TempDir;
using tavlo::test::TLoopbackReply;

namespace {

// What one run of the program left behind. A `code` of -1 stands for a run that did not end by
// itself, so it can't be mistaken for the 0 and 1 the tests expect.
struct TRun {
  int code = -1;
  std::string out, err;
};

// Runs the built program to its end and hands back its exit code and both output streams. The
// working folder is the caller's temporary one, so a file the program drops under a relative name
// lands where Tree() sees it.
TRun RunTavlo(const QStringList& args, const std::string& workDir) {
  QProcess p;
  p.setWorkingDirectory(QString::fromStdString(workDir));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // The child inherits the test's environment apart from these variables. With no X display and no
  // Qt platform named, --check and --once have to manage as they would in a bare terminal.
  env.remove("DISPLAY");
  env.remove("QT_QPA_PLATFORM");
  // As for a user without a session: Qt would have a note about it.
  env.remove("XDG_RUNTIME_DIR");
  p.setProcessEnvironment(env);
  p.start(TAVLO_EXE_PATH, args);
  // A run gets a minute, so a hanging program fails its test and does not stall the whole suite.
  // The second wait lets the killed process be collected before its status and output are read.
  if (!p.waitForFinished(60000)) {
    p.kill();
    p.waitForFinished();
  }
  // A killed or crashed process has no meaningful exit code, so -1 takes its place. Output written
  // up to then is still returned, for the failure messages.
  return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput().toStdString(),
          p.readAllStandardError().toStdString()};
}

// Every file under the folder, with its size: what a run may not change.
std::set<std::pair<std::string, uintmax_t>> Tree(const std::string& dir) {
  // A set is sorted, so two snapshots compare equal whatever order the folder is walked in.
  std::set<std::pair<std::string, uintmax_t>> out;
  // Folders count too, with size 0, because file_size() fails on something that is not a regular
  // file. An added, removed, renamed or resized entry makes two snapshots differ.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    out.insert({e.path().string(), e.is_regular_file() ? e.file_size() : 0});
  return out;
}

// Three channels to put after a [MainElements] section. The degree sign is spelled as its two
// UTF-8 bytes, and the literal is broken before "C" because C is a hexadecimal digit: in one
// piece, the escape would go on as \xB0C and no longer fit a char.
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
  // Line numbers count from 1 and blank lines count too: in "publish bind" the empty line is 3,
  // [Publish] is 4, Port is 5 and so Bind is 6. Where a file has no IPAddr, the loop adds one at
  // the end and not at the top, which would shift these numbers.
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
    // With the device named, the fault is the only problem.
    WriteFileAtomically(ini, c.file.find("IPAddr=") == std::string::npos ? c.file + "[MainElements]\r\nIPAddr=127.0.0.1\r\n"
                                                                         : c.file);
    // Taken after the settings file is written, so the file itself is in both snapshots and only
    // what the run does can make them differ.
    const auto before = Tree(dir.path());
    const TRun r = RunTavlo({"--check", "--settings", QString::fromStdString(ini)}, dir.path());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    // The report gives the path just as --settings had it, with the line number straight after, so
    // path and `wanted` join into one string to look for.
    EXPECT_NE(r.out.find(ini + c.wanted), std::string::npos) << r.out;
    // The total shows that the fault brought no second complaint with it, for instance about the
    // added address.
    EXPECT_NE(r.out.find("1 problem(s) found."), std::string::npos) << r.out;
    EXPECT_EQ(Tree(dir.path()), before) << "nothing written";
  }
}

// The good file has a user and password in its address, to show that the report prints the one and
// drops the other: demo:secret@ comes out as demo@.
TEST(DeviceCheck, CheckPassesAGoodFileAndSaysHowEachChannelIsRead) {
  TempDir dir;
  const std::string ini = dir.file("Tavloini.txt");
  WriteFileAtomically(ini, std::string("[MainElements]\r\nIPAddr=demo:secret@127.0.0.1:8080\r\nPage=status.htm\r\n") +
                               KStatusChannels);
  const TRun r = RunTavlo({"--check", "--settings", QString::fromStdString(ini)}, dir.path());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Watched page: http://demo@127.0.0.1:8080/status.htm\n"), std::string::npos) << r.out;
  // Searches the whole report, not just the page's line, so the password may not turn up in
  // another line either.
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Channel 3: Humidity, %, regex:Humidity: ([0-9.]+) %\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("No problems found."), std::string::npos) << r.out;

  // No file at all is a problem too: a start would fall back to the demo address.
  const TRun missing = RunTavlo({"--check", "--settings", QString::fromStdString(dir.file("none.txt"))}, dir.path());
  // The exit code is the same as for a faulty file, so a script calling --check need not tell the
  // two apart.
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.out.find("none.txt"), std::string::npos) << missing.out;
}

// What a user mistypes, each through the real `tavlo --check`: every fault
// is named on its line with its key (said once) and the check exits 1.
TEST(DeviceCheck, CheckCatchesWhatAUserMistypes) {
  const std::string main = "[MainElements]\r\nIPAddr=127.0.0.1:8080\r\n";
  const std::string channels = "[Channels]\r\nRead 2=regex:T: ([0-9.]+)\r\nRead 3=regex:H: ([0-9.]+)\r\n"
                               "Read 4=regex:P: ([0-9.]+)\r\nRead 5=regex:W: ([0-9.]+)\r\n";
  // A fixed seed gives the same noise on each run, so a failure can be repeated. The size is 2 <<
  // 20 = 2097152 bytes, the number the report is expected to quote.
  std::mt19937 random(35);
  std::string noise(2 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  struct TCase {
    const char* name;
    std::string file;
    // The length of this list is also the number of problems the report must count, so a case has
    // to list every problem its file causes.
    std::vector<std::string> wanted;  // each in the report, after "FILE"
  };
  // One slip may cause two problems: with [MainElement] misspelt, its IPAddr is not read, so the
  // missing address is reported as well. The noise and the NUL bytes give one problem each, with
  // no complaints about the content. The binary case passes its length of 10 because the literal
  // starts with a NUL, where a plain C string would end.
  const std::vector<TCase> cases = {
      {"a section's name", "[MainElement]\r\nIPAddr=127.0.0.1:8080\r\n",
       {":1: [MainElement]: Tavlo reads no such section; did you mean [MainElements]?",
        ": no IPAddr: Tavlo would poll the default 127.0.0.1:8080"}},
      {"a key's letters", "[MainElements]\r\nIPaddr=192.168.1.50\r\n",
       {":2: [MainElements] IPaddr: Tavlo reads no such key in this section; did you mean IPAddr?",
        ": no IPAddr: Tavlo would poll the default 127.0.0.1:8080"}},
      {"an empty file", "", {": no IPAddr: Tavlo would poll the default 127.0.0.1:8080"}},
      {"two megabytes of noise", noise, {": the file is 2097152 bytes: too large for a settings file"}},
      {"a binary file", std::string("\0\0\0\x01\x02\x01\x01\0\0\0", 10) + "IPAddr=x\r\n",
       {":1: the file holds NUL bytes: it is no text file"}},
      {"[Alert] for [Alerts]", main + channels + "[Alert]\r\nAbove 2=-18\r\n",
       {":8: [Alert]: Tavlo reads no such section; did you mean [Alerts]?"}},
      {"a key given twice", main + "Page=status.htm\r\nPage=index.htm\r\n",
       {":4: [MainElements] Page: given twice (first on line 3): Tavlo reads only the first, \"status.htm\""}},
      {"a key in the wrong section", main + "Port=9109\r\n",
       {":3: [MainElements] Port: Tavlo reads no such key in this section; it belongs in [Publish]"}},
      {"a key before any section", "IPAddr=127.0.0.1\r\n" + main,
       {":1: IPAddr: a key before any [Section] line"}},
      {"a per-channel key's letters", main + channels + "Nmae 2=Temperature\r\n",
       {":8: [Channels] Nmae 2: Tavlo reads no such key in this section; did you mean Name 2?"}},
      {"a bad pattern", main + "[Channels]\r\nRead 5=regex:(unclosed\r\n", {":4: [Channels] Read 5: bad pattern"}},
      {"a line number that is none", main + "WhereFmtCodeLineIs=0\r\n",
       {":3: [MainElements] WhereFmtCodeLineIs: \"0\" is not a whole number from 1 to 255; a start uses 5"}},
      {"a colour", main + "[Colors]\r\nPColor 3=12FF8\r\n",
       {":4: [Colors] PColor 3: not six hexadecimal digits RRGGBB"}},
      // Channels 8 to 31 are read by name only: the chart has no slot for them.
      {"a chart slot beyond the page's channels", main + "[Colors]\r\nPColor 12=FF0000\r\n",
       {":4: [Colors] PColor 12: Tavlo reads no such key in this section"}},
      {"a scale of nothing", main + "[Channels]\r\nRead 12=json:/x\r\nMultiply 12=0\r\nMap 12=ON:1\r\n",
       {":5: [Channels] Multiply 12: 0 would log every reading as 0"}},
      {"Metric names of two channels", main + channels + "Metric 3=9lives\r\nMetric 4=9lives\r\n",
       {":8: [Channels] Metric 3: \"9lives\" is not a metric name", ":9: [Channels] Metric 4: \"9lives\" is not a metric name"}},
      {"a metric name Tavlo keeps", main + channels + "Metric 5=tavlo_cycles_total\r\n",
       {":8: [Channels] Metric 5: \"tavlo_cycles_total\" is a name Tavlo gives its own metrics"}},
      {"a Run= program that is not there", main + channels + "[Alerts]\r\nAbove 2=-18\r\nRun=tavlo-no-such-alert --to x\r\n",
       {":10: [Alerts] Run: the program cannot be started: not found on the PATH"}},
      {"a Run= program that cannot be run", main + channels + "[Alerts]\r\nAbove 2=-18\r\nRun=/etc/passwd\r\n",
       {":10: [Alerts] Run: the program cannot be started: /etc/passwd: not "}},
      {"an alert on a channel not read", main + channels + "[Alerts]\r\nAbove 6=1\r\n",
       {":9: [Alerts] Above 6: channel 6 is not read"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string ini = dir.file("Tavloini.txt");
    WriteFileAtomically(ini, c.file);
    const TRun r = RunTavlo({"--check", "--settings", QString::fromStdString(ini)}, dir.path());
    // The exit code is 1 however many problems there are; the number is only in the report.
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "") << "no Qt notes";
    for (const std::string& w : c.wanted) EXPECT_NE(r.out.find(ini + w), std::string::npos) << w << "\nin:\n" << r.out;
    // Together with the search above, this rules out extra problems: with two wanted texts the
    // report has to say "2 problem(s) found."
    EXPECT_NE(r.out.find(std::to_string(c.wanted.size()) + " problem(s) found."), std::string::npos) << r.out;
    // Each problem names its key once.
    std::istringstream lines(r.out);
    // Picks out the lines that start with the file's path and name a section in brackets. Others,
    // such as the one about a missing IPAddr, have no bracketed key to compare and are passed
    // over.
    for (std::string line; std::getline(lines, line);) {
      const size_t open = line.find(": [");
      if (line.rfind(ini, 0) != 0 || open == std::string::npos) continue;
      // The search for the closing colon starts at the bracket, since from `open` it would find
      // the colon before the bracket again. For ":8: [Channels] Nmae 2: Tavlo reads" the key comes
      // out as "[Channels] Nmae 2".
      const size_t keyEnd = line.find(": ", line.find(']', open));
      const std::string key = line.substr(open + 2, keyEnd - open - 2);
      // Looking from the key's end onwards leaves out its first mention, so any hit is a repeat in
      // the message.
      EXPECT_EQ(line.find(key, keyEnd), std::string::npos) << line;
    }
  }
}

namespace {
// The README's settings examples, each block of indented lines that begins
// with a section line, keyed by its first section and first key.
std::vector<std::string> ReadmeBlocks() {
  // Read from the source tree, so a change to the README's examples is tested without copying them
  // here.
  std::ifstream in(std::string(TAVLO_SOURCE_DIR) + "/README.md");
  std::vector<std::string> blocks;
  std::string line, block;
  bool inBlock = false;
  while (std::getline(in, line)) {
    // Four spaces and a bracketed line open a block. A later section line inside the same block
    // does not start a new one, so an example with several sections stays whole.
    if (!inBlock && line.rfind("    [", 0) == 0 && line.back() == ']') inBlock = true, block.clear();
    // The first line without the indent closes the block, and an empty line is such a line. A
    // README example therefore has to be written without blank lines to be taken as one.
    if (inBlock && line.rfind("    ", 0) != 0) {
      inBlock = false;
      blocks.push_back(block);
    }
    // Takes off the four spaces and ends the line as the other settings files in these tests do;
    // the starts given to Block() have to be written with \r\n for the same reason.
    if (inBlock) block += line.substr(4) + "\r\n";
  }
  // A README that ends inside an example has no closing line to store the last block.
  if (inBlock) blocks.push_back(block);
  return blocks;
}
// Returns the first block with that beginning, so `start` must be long enough to tell similar
// examples apart. A miss fails the test but gives an empty string, and the caller carries on.
std::string Block(const std::vector<std::string>& blocks, const std::string& start) {
  for (const std::string& b : blocks)
    if (b.rfind(start, 0) == 0) return b;
  ADD_FAILURE() << "no README block beginning " << start;
  return std::string();
}
}  // namespace

// The README's own setups pass, and the check prints what each sets up.
TEST(DeviceCheck, CheckPassesTheReadmeExamplesAndPrintsWhatTheySetUp) {
  const std::vector<std::string> blocks = ReadmeBlocks();
  TempDir dir;
  // The alert example, installed where the README's Run= expects it.
  const std::string alert = dir.file("tavlo-alert");
  // The check reports a Run= program that cannot be started, so the example script has to exist as
  // a file with its execute bit set before the check runs.
  WriteFileAtomically(alert, tavlo::ReadFileBytes(std::string(TAVLO_SOURCE_DIR) + "/dist/alert-example.sh"));
  ::chmod(alert.c_str(), 0755);
  std::string alerts = Block(blocks, "[Alerts]\r\nAbove 2=");
  // Points the README's Run= at the copy in the temporary folder, so the test needs nothing
  // installed on the machine. 26 is the length of "/usr/local/bin/tavlo-alert"; the arguments
  // after it stay.
  alerts.replace(alerts.find("/usr/local/bin/tavlo-alert"), 26, alert);
  // The Page line is part of the beginning because another example has the same address with
  // Page=index.htm.
  const std::string mainBlock = Block(blocks, "[MainElements]\r\nIPAddr=192.168.1.50\r\nPage=status.htm");
  struct TCase {
    const char* name;
    std::string file;
    std::vector<std::string> printed;
  };
  // The first two cases ask for [Channels] blocks with the same first three lines. The second goes
  // on to "Read 3" to reach an example with more channels, while the first takes whichever comes
  // first in the README.
  const std::vector<TCase> cases = {
      {"a first page", mainBlock + Block(blocks, "[Channels]\r\nRead 2=regex:Temperature: (-?[0-9.]+) \xC2\xB0" "C\r\nName 2=Temperature\r\nUnit 2=\xC2\xB0" "C\r\n"),
       {"Watched page: http://192.168.1.50/status.htm\n", "Channel 2: Temperature, \xC2\xB0" "C, regex:", "Alerts: none\n",
        "Live page: none"}},
      {"the freezer, its alert command and the live page",
       mainBlock + Block(blocks, "[Channels]\r\nRead 2=regex:Temperature: (-?[0-9.]+) \xC2\xB0" "C\r\nName 2=Temperature\r\nUnit 2=\xC2\xB0" "C\r\nRead 3") +
           alerts + Block(blocks, "[Publish]\r\nPort=9109"),
       {"Channel 4: Pressure, hPa, regex:", "Alert: Channel 2 (Temperature) above -18, after 3 readings in a row; clears 1 back\n",
        "Alert: device silent after 5 min without a good fetch\n", "Run: " + alert + " mail ops@example.org\n",
        "Live page: http://127.0.0.1:9109/\n"}},
      {"the JSON page", mainBlock + Block(blocks, "[Channels]\r\nRead 2=json:"), {"Channel 3: Humidity, %, json:/sensors/0/rh\n"}},
      {"a format-code page", Block(blocks, "[MainElements]\r\nIPAddr=192.168.1.50\r\nPage=index.htm"),
       {"Watched page: http://192.168.1.50/index.htm\n", "Channel 1: the format code on line 5, its data on line 6\n"}},
  };
  // The cases share one folder, because the alert case names the script lying in it; each case
  // overwrites the settings file of the one before.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ini = dir.file("Tavloini.txt");
    WriteFileAtomically(ini, c.file);
    const TRun r = RunTavlo({"--check", "--settings", QString::fromStdString(ini)}, dir.path());
    EXPECT_EQ(r.code, 0) << c.file << "\n" << r.out << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& p : c.printed) EXPECT_NE(r.out.find(p), std::string::npos) << p << "\nin:\n" << r.out;
    EXPECT_NE(r.out.find("No problems found."), std::string::npos) << r.out;
  }
}

// A device's own file knows only its own sections and keys.
TEST(DeviceCheck, ADeviceFileIsCheckedByItsOwnSections) {
  TempDir dir;
  const std::string ini = dir.file("freezer.ini");
  WriteFileAtomically(ini, "[MainElements]\r\nIPAddr=127.0.0.1:8080\r\nPage=status.htm\r\nEvery=3\r\n"
                           "[Channels]\r\nRead 2=regex:T: ([0-9.]+)\r\n[Publish]\r\nPort=9109\r\n"
                           "[MainElements]\r\nHowOftenCrudeControl=3\r\n");
  // Two problems and not three: a section that does not belong is reported once, and its Port key
  // is not reported again.
  const tavlo::TSettingsCheck device = tavlo::CheckSettingsFile(ini, tavlo::TCheckedFile::Device);
  // ASSERT and not EXPECT, as the lines below index into the list and must not run on a shorter
  // one.
  ASSERT_EQ(device.problems.size(), 2u);
  EXPECT_EQ(device.problems[0].line, 7);
  EXPECT_EQ(device.problems[0].key, "[Publish]");
  EXPECT_EQ(device.problems[1].key, "[MainElements] HowOftenCrudeControl");
  EXPECT_NE(device.problems[1].text.find("only the settings file reads it"), std::string::npos) << device.problems[1].text;
  EXPECT_NE(device.accepted.front().find("Watched page: http://127.0.0.1:8080/status.htm"), std::string::npos);
  // The same file as settings: Every is no key of the settings' [MainElements].
  const tavlo::TSettingsCheck settings = tavlo::CheckSettingsFile(ini);
  // Seen as settings, [Publish] and HowOftenCrudeControl are in order and Every is the one key out
  // of place, the reverse of the device's result.
  ASSERT_EQ(settings.problems.size(), 1u);
  EXPECT_EQ(settings.problems[0].key, "[MainElements] Every");
  // Only the settings file sets up the live page.
  EXPECT_EQ(settings.accepted.back(), "Live page: http://127.0.0.1:9109/");
  // The device's [Publish] section was refused, so it may not show up among the accepted lines as
  // if it took effect.
  for (const std::string& a : device.accepted) EXPECT_EQ(a.find("Live page"), std::string::npos) << a;
}

// Goes through four runs of --once with one settings file, rewritten each time: a device that
// answers, the same device with many channels, a port nobody listens on, and a device that stays
// silent.
TEST(DeviceCheck, OnceFetchesNowAndPrintsReadingsAndRecordLinesWithoutWritingInTheFolder) {
  TDemoDevice device({});
  // Without a port there is no device to fetch from, so the test stops here and shows what the
  // device printed.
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
  // The channel names above would be found even if a channel had no value, so this makes sure that
  // each of them has one.
  EXPECT_EQ(r.out.find("no reading"), std::string::npos) << r.out;
  // Three record lines, one per channel, in the data log's layout.
  const std::regex record(R"(\n  \d{1,2}[1-9abc]\d\d[a-x]\d\d,([234]),\s*-?[0-9.]+,\s+0(?=\n))");
  // Collects the channel numbers caught by the pattern's group. Comparing whole sets finds both a
  // missing channel and an unexpected one.
  std::set<std::string> recorded;
  for (std::sregex_iterator m(r.out.begin(), r.out.end(), record), end; m != end; ++m) recorded.insert((*m)[1]);
  EXPECT_EQ(recorded, (std::set<std::string>{"2", "3", "4"})) << r.out;
  EXPECT_EQ(Tree(dir.path()), before) << "nothing written in the folder";

  // Channels 8 to 31 too, as many as fill the harvest pane past its flush:
  // every record line is printed.
  std::string many;
  // All 24 channels read the same JSON value, so the demo device need not offer that many; only
  // the channel number tells their record lines apart.
  for (int n = 8; n <= 31; ++n) many += "Read " + std::to_string(n) + "=json:/sensors/0/rh\r\n";
  WriteFileAtomically(ini, "[MainElements]\r\nIPAddr=127.0.0.1:" + std::to_string(device.port()) +
                               "\r\nPage=status.json\r\n[Channels]\r\n" + many);
  const TRun wide = RunTavlo({"--once", "--settings", QString::fromStdString(ini)}, dir.path());
  EXPECT_EQ(wide.code, 0) << wide.out << wide.err;
  std::set<std::string> wideRecorded;
  const std::regex anyRecord(R"(\n  \d{1,2}[1-9abc]\d\d[a-x]\d\d,(\d+),\s*[0-9.]+,\s+0(?=\n))");
  for (std::sregex_iterator m(wide.out.begin(), wide.out.end(), anyRecord), end; m != end; ++m)
    wideRecorded.insert((*m)[1]);
  // 8 to 31 is 24 channels. The set holds each number once, so a line printed twice cannot make up
  // for one that was lost.
  EXPECT_EQ(wideRecorded.size(), 24u) << wide.out;
  // The last channel is asked for by name, as the one that would go missing if the end of the
  // output were cut off.
  EXPECT_TRUE(wideRecorded.count("31")) << wide.out;

  // A closed port: the reason, and exit 1.
  const int closed = tavlo::test::TLoopbackServer::unusedPort();
  WriteFileAtomically(ini, "[MainElements]\r\nIPAddr=127.0.0.1:" + std::to_string(closed) + "\r\nPage=status.htm\r\n" +
                               KStatusChannels);
  const TRun refused = RunTavlo({"--once", "--settings", QString::fromStdString(ini)}, dir.path());
  // A failed fetch ends with 1, as a failed check does, and the report on standard output still
  // gives the reason.
  EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("Fetch: failed"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("connection refused"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.err.find("QStandardPaths"), std::string::npos) << "no Qt notes: " << refused.err;

  // A device that takes the connection and never answers: given up on after
  // the --timeout, not a service's minutes.
  tavlo::test::TLoopbackServer silent(TLoopbackReply(std::string(), TLoopbackReply::TEnd::Hold));
  // No Page or [Channels] is needed, since no answer ever comes that could be read.
  WriteFileAtomically(ini, "[MainElements]\r\nIPAddr=127.0.0.1:" + std::to_string(silent.port()) + "\r\n");
  QElapsedTimer t;
  t.start();
  const TRun held = RunTavlo({"--once", "--settings", QString::fromStdString(ini), "--timeout", "1"}, dir.path());
  // Five seconds leave room for starting the program on top of the 1 s limit, yet stay well under
  // the 20 s that --once takes by default, so a --timeout that was ignored would fail here.
  EXPECT_LT(t.elapsed(), 5000);
  EXPECT_EQ(held.code, 1) << held.out << held.err;
  EXPECT_NE(held.out.find("no complete answer within 1 s"), std::string::npos) << held.out;
}

// Calls the parser directly, without starting the program. An empty string means the arguments
// were accepted; anything else is the message for the user.
TEST(DeviceCheck, CheckAndOnceRefuseWhatTheyCannotUse) {
  // One object serves all the calls on purpose, so that values left over from an earlier parse
  // would show in a later one.
  tavlo::TCommandLine options;
  EXPECT_EQ(tavlo::ParseCommandLine({"--check", "--once"}, options), "--check and --once cannot be given together");
  EXPECT_NE(tavlo::ParseCommandLine({"--once", "--headless"}, options), "");
  EXPECT_EQ(tavlo::ParseCommandLine({"--check", "--settings", "x.txt"}, options), "");
  EXPECT_TRUE(options.check);
  EXPECT_EQ(tavlo::ParseCommandLine({"--once", "--settings", "x.txt", "--timeout", "5"}, options), "");
  EXPECT_EQ(options.timeoutSeconds, 5);
  EXPECT_EQ(tavlo::ParseCommandLine({"--once"}, options), "");
  // The call before set 5 in the same object, so reading 20 here proves that each parse starts
  // from the default again.
  EXPECT_EQ(options.timeoutSeconds, 20);
  // --check fetches nothing, so a time limit given with it is refused and not silently ignored.
  EXPECT_EQ(tavlo::ParseCommandLine({"--check", "--timeout", "5"}, options), "--timeout goes with --once");
  // Zero is no usable limit. This also covers the spelling with an equals sign, where the calls
  // above give the value as a separate argument.
  EXPECT_NE(tavlo::ParseCommandLine({"--once", "--timeout=0"}, options), "");
}
