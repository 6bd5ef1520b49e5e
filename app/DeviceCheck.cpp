/*
 * Checks a settings file and its device files, or fetches the watched pages once, and prints the
 * answer with an exit status of 0 or 1. For the check, CheckSettingsFile compares the file's
 * entries with the known key names, runs the program's own reader over it and gathers problems and
 * accepted settings, which CheckReport turns into text. For the fetch, RunOnce asks the device
 * files' devices on threads of their own while OnceForMain drives the real forms on the calling
 * thread. OnceForMain changes the working folder and settings path of the whole process, and puts
 * only the folder back.
 */
#include "app/DeviceCheck.h"

#include <QCoreApplication>
#include <QEvent>
#include <QProcess>
#include <climits>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "app/DeviceFiles.h"
#include "app/Settings.h"
#include "app/tavlou1.h"
#include "platform/ErrorReport.h"
#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/HttpClient.h"
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "poll/FetchOutcome.h"
#include "publish/PublishFormats.h"
#include "publish/MqttSettings.h"
#include "alert/AlertRunner.h"

namespace tavlo {

namespace {

// A settings file is a few kilobytes written by hand; past this it is some
// other file.
constexpr size_t KSettingsFileMax = 1 << 20;

// A section the program reads, with its keys as patterns that Expand turns into full names. Names
// are compared letter for letter; case is ignored only when a hint is looked for.
struct TKnownSection {
  std::string name;
  // "Read #": # a channel 0 to 31; "Offset %": % a channel of the page and
  // the chart, 0 to 7.
  std::vector<std::string> keys;
};

// The table is kept by hand: a key that a reader learns must be added here too, or the check
// reports it as unknown. A device file has fewer sections, and its [MainElements] has Every, which
// the settings file lacks.
std::vector<TKnownSection> KnownSections(TCheckedFile kind) {
  if (kind == TCheckedFile::Device)
    return {{"MainElements", {"IPAddr", "Page", "WhereFmtCodeLineIs", "Every"}},
            {"Channels", {"Read #", "Name #", "Unit #", "Metric #", "Multiply #", "Add #", "Map #"}},
            {"Alerts", {"Above #", "Below #", "Hits #", "Hysteresis #", "Silent", "Run"}},
            {"Device", {"CAFile", "Insecure", "User", "Password"}}};
  // The two loops make twelve names, from MainLeft to GraphHeight.
  std::vector<std::string> windows;
  for (const char* w : {"Main", "Readings", "Graph"})
    for (const char* b : {"Left", "Top", "Width", "Height"}) windows.push_back(std::string(w) + b);
  return {{"MainElements",
           {"IPAddr", "Page", "SaveTo", "Extension", "CodeForTypeOfDataSource", "HowOftenCrudeControl",
            "WhereFmtCodeLineIs"}},
          {"Times", {"StartHr", "LastHr"}},
          {"WindowPosnAndSize", windows},
          {"PointPlotting", {"Offset %", "ScaleFactorx1000 %"}},
          {"OtherParamSettings", {"DataTypeCode %"}},
          {"Colors", {"PColor %"}},
          {"Publish", {"Port", "Bind", "Hosts"}},
          {"Device", {"CAFile", "Insecure", "User", "Password"}},
          {"Channels", {"Read #", "Name #", "Unit #", "Metric #", "Multiply #", "Add #", "Map #"}},
          {"Alerts", {"Above #", "Below #", "Hits #", "Hysteresis #", "Silent", "Run"}},
          {"MQTT", {"Host", "Port", "TLS", "CAFile", "User", "Password", "Prefix", "Discovery", "ClientId", "Keepalive"}}};
}

// Every key name a section's pattern stands for.
std::vector<std::string> Expand(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const std::string& p : patterns) {
    // A pattern holds at most one marker, since only the first is replaced. "IPAddr" has none and
    // stands for itself.
    const size_t hash = p.find_first_of("#%");
    if (hash == std::string::npos) {
      out.push_back(p);
      continue;
    }
    // Both markers count from the same first number and differ in the last: "Read #" gives "Read
    // 0" to "Read 31", "Offset %" ends at "Offset 7".
    for (int n = KChannelFirst; n <= (p[hash] == '#' ? KChannelLast : KParamIndexMax); ++n)
      out.push_back(p.substr(0, hash) + std::to_string(n) + p.substr(hash + 1));
  }
  return out;
}

std::string Lower(std::string s) {
  // The parameter is an unsigned char because tolower is undefined for the negative values a plain
  // char can have with bytes from 0x80 up.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Edits from one name to the other (optimal string alignment: a swap of
// two neighbours is one edit), letters compared without regard to case.
size_t Distance(const std::string& a0, const std::string& b0) {
  // Fills a table in which d[i][j] is the number of edits from the first i letters of a to the
  // first j of b; the answer is its last cell. The first column and row are the cost of deleting
  // or inserting everything.
  const std::string a = Lower(a0), b = Lower(b0);
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      // The cheapest of three ways here: drop a letter of a, insert one of b, or go on from both
      // shorter names, free when the two letters are equal.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // The swap of neighbours: for "uint" and "unit" at i = 3, j = 3 the letters match crosswise,
      // so the cell becomes d[1][1] + 1 = 1 instead of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The known name nearest to a mistyped one, when it is near enough to be
// what was meant; else empty.
std::string Nearest(const std::string& typed, const std::vector<std::string>& known) {
  std::string best;
  size_t bestDistance = std::string::npos;
  for (const std::string& k : known) {
    const size_t d = Distance(typed, k);
    // Strictly less, so of two names equally near the one earlier in the table wins.
    if (d < bestDistance) best = k, bestDistance = d;
  }
  // Two edits are allowed for short names and a third of the length for longer ones: 4 letters
  // allow 2, 12 letters allow 4. With no known names the distance stays at npos and the result is
  // empty.
  const size_t allowed = std::max<size_t>(2, typed.size() / 3);
  return bestDistance <= allowed ? best : std::string();
}

// FromMessage takes this same shape apart again, so the two must change together.
std::string Key(const std::string& section, const std::string& key) { return "[" + section + "] " + key; }

// Why the bytes are no settings file, or empty.
std::string NotText(const std::string& bytes, int& line) {
  // Stays 0 when the trouble belongs to the whole file, such as its size; the report then shows no
  // line number.
  line = 0;
  if (bytes.size() > KSettingsFileMax)
    return "the file is " + std::to_string(bytes.size()) + " bytes: too large for a settings file (at most " +
           std::to_string(KSettingsFileMax) + ")";
  // UTF-16 holds NUL bytes in every other place; the reader takes it.
  const std::string_view v(bytes);
  // Either byte order mark of UTF-16 skips the scan, which would otherwise stop at the first NUL
  // byte of plain Latin text.
  if (v.starts_with("\xFF\xFE") || v.starts_with("\xFE\xFF")) return std::string();
  int lineNo = 1;
  for (unsigned char c : bytes) {
    if (c == '\n') ++lineNo;
    // Tab, line feed, carriage return and form feed are allowed. Bytes from 0x80 up pass as well,
    // so UTF-8 and one-byte encodings are accepted; the loop variable must be unsigned for that,
    // or they would compare as less than 0x20.
    const bool control = (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F;
    if (!control) continue;
    // Only the first bad byte is told, since each path below returns.
    line = lineNo;
    if (c == 0) return "the file holds NUL bytes: it is no text file";
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", c);
    return std::string("the file holds the control byte ") + hex + ": it is no text file";
  }
  return std::string();
}

// The first line of a key in the file, or 0.
int LineOf(const std::vector<TIniFile::TEntry>& entries, const std::string& section, const std::string& key) {
  // A key given twice yields its first line, the one whose value is read. An entry with an empty
  // key stands for a section's heading. Callers take 0 to mean that the key is not in the file.
  for (const TIniFile::TEntry& e : entries)
    if (e.section == section && e.key == key) return e.line;
  for (const TIniFile::TEntry& e : entries)
    if (e.section == section && e.key.empty()) return key.empty() ? e.line : 0;
  return 0;
}

// A start's message as a problem: its key taken from its "[Section] Key: "
// head, named once.
TSettingsProblem FromMessage(std::string message, const std::vector<TIniFile::TEntry>& entries) {
  TSettingsProblem p;
  const std::string head = "Error in ini file ";
  if (message.starts_with(head)) message.erase(0, head.size());
  const std::string colour = "param colors specification.";
  if (message.starts_with(colour)) {
    // The channel number is the last word of the message, so one ending in " 3" is tied to the key
    // "PColor 3".
    const std::string n = message.substr(message.rfind(' ') + 1);
    p.key = Key("Colors", "PColor " + n);
    p.line = LineOf(entries, "Colors", "PColor " + n);
    p.text = "not six hexadecimal digits RRGGBB such as 12FF89; the channel is drawn grey";
    return p;
  }
  if (message.starts_with("[")) {
    const size_t close = message.find(']');
    // The search starts at the bracket, so a colon inside the section name is not taken for the
    // end of the key.
    const size_t colon = message.find(": ", close);
    if (close != std::string::npos && colon != std::string::npos) {
      const std::string section = message.substr(1, close - 1);
      // Skips the bracket and the blank after it. In "[Channels] Read 3: ..." close is 9 and colon
      // 17, so six letters from place 11 give "Read 3".
      const std::string key = message.substr(close + 2, colon - close - 2);
      p.key = Key(section, key);
      p.line = LineOf(entries, section, key);
      p.text = message.substr(colon + 2);
      // One closing full stop goes, to match the other problem texts, but an ellipsis is left
      // whole.
      if (p.text.ends_with(".") && !p.text.ends_with("..")) p.text.pop_back();
      return p;
    }
  }
  p.text = message;
  return p;
}

// Whole numbers a start reads with a default for anything else: a text that
// is none, or out of range, is a mistake the start passes over in silence.
struct TWholeKey {
  // Both limits are inclusive. The default is used only in the problem's text, so a default
  // changed in the reader must be changed here as well.
  std::string section, key;
  int64_t lo, hi, def;
};

std::vector<TWholeKey> WholeKeys(TCheckedFile kind) {
  // The one whole number checked in both kinds of file; the rest belong to sections or keys that a
  // device file does not have.
  std::vector<TWholeKey> out{{"MainElements", "WhereFmtCodeLineIs", 1, 255, 5}};
  if (kind == TCheckedFile::Device) return out;
  out.push_back({"Times", "StartHr", 0, 255, 8});
  out.push_back({"Times", "LastHr", 0, 255, 18});
  for (const char* w : {"Main", "Readings", "Graph"})
    for (const char* b : {"Left", "Top", "Width", "Height"})
      out.push_back({"WindowPosnAndSize", std::string(w) + b, INT32_MIN, INT32_MAX, 0});
  for (int n = 0; n < KSettingsChannels; ++n) {
    const std::string num = std::to_string(n);
    out.push_back({"PointPlotting", "Offset " + num, 0, 65535, 0});
    out.push_back({"PointPlotting", "ScaleFactorx1000 " + num, INT32_MIN, INT32_MAX, 1000});
    out.push_back({"OtherParamSettings", "DataTypeCode " + num, 0, 255, 1});
  }
  return out;
}

std::string Number(double v) {
  char text[32];
  // The %g form keeps six significant digits and drops trailing zeros, so 2.50 is shown as 2.5 and
  // 10 as 10.
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

std::string ChannelOneRule(const TSettings& s) {
  const int line = s.whereFmtCodeIsInPageWatched + 1;
  return "Channel 1: the format code on line " + std::to_string(line) + ", its data on line " +
         std::to_string(line + 1) + (s.channels.present ? " (only when the page has a format-code line)" : "");
}

std::string ChannelName(const TSettings& s, int channel) {
  // An alert may watch a channel that has no configured name; the number alone is shown then.
  for (const TChannelConfig& c : s.channels.channels)
    if (c.channel == channel) return "Channel " + std::to_string(channel) + " (" + c.name + ")";
  return "Channel " + std::to_string(channel);
}

std::string AlertLine(const TSettings& s, const TAlertLine& a) {
  std::string out = "Alert: " + ChannelName(s, a.channel) + " " + AlertKindWord(a.kind) + " " + a.limitText;
  // With 3 hits and a hysteresis of 2 the line ends in ", after 3 readings in a row; clears 2
  // back". A hysteresis of 0 adds nothing.
  out += a.hits == 1 ? ", at the first reading beyond it" : ", after " + std::to_string(a.hits) + " readings in a row";
  if (a.hysteresis > 0) out += "; clears " + Number(a.hysteresis) + " back";
  return out;
}

std::string LivePage(const TSettings& s) {
  if (s.publishPort == 0) return "Live page: none ([Publish] Port is not set)";
  const std::string port = std::to_string(s.publishPort);
  // These two addresses mean every interface and are no address to visit, so the loopback address
  // is shown as one to open.
  if (s.publishBind == "0.0.0.0" || s.publishBind == "::")
    return "Live page: port " + port + " on every network (http://127.0.0.1:" + port + "/ on this computer)";
  const bool six = s.publishBind.find(':') != std::string::npos;
  return "Live page: http://" + (six ? "[" + s.publishBind + "]" : s.publishBind) + ":" + port + "/";
}

}  // namespace

// Works in stages: the raw bytes, the parsed entries, the values as a start reads them, then the
// summary. A failure in the first two returns early with `readable` still false, and CheckReport
// then prints the problems alone. Nothing is thrown for a file that cannot be read or parsed; it
// becomes a problem.
TSettingsCheck CheckSettingsFile(const std::string& path, TCheckedFile kind) {
  TSettingsCheck check;
  check.path = path;
  std::string bytes;
  try {
    bytes = ReadFileBytes(path);
  } catch (const std::exception& e) {
    check.problems.push_back({0, "", std::string("cannot read the settings file: ") + e.what()});
    return check;
  }
  int badLine = 0;
  // The bytes are looked at before the parser gets the file, so that a binary or huge file is
  // refused with a clear reason.
  if (const std::string why = NotText(bytes, badLine); !why.empty()) {
    check.problems.push_back({badLine, "", why});
    return check;
  }
  std::unique_ptr<TIniFile> ini;
  try {
    ini = std::make_unique<TIniFile>(path);
  } catch (const std::exception& e) {
    check.problems.push_back({0, "", e.what()});
    return check;
  }
  check.readable = true;
  const std::vector<TIniFile::TEntry> entries = ini->Entries();
  const std::vector<TKnownSection> known = KnownSections(kind);
  std::vector<std::string> sectionNames;
  for (const TKnownSection& k : known) sectionNames.push_back(k.name);
  // The pointer leads into `known`, which must not change while the loop below uses it.
  const auto knownSection = [&known](const std::string& name) -> const TKnownSection* {
    for (const TKnownSection& k : known)
      if (k.name == name) return &k;
    return nullptr;
  };

  // What the start does not read: it passes over it without a word.
  std::vector<int> unknownKeyLines;
  // This list and seenLines grow together: the same index gives a key and its first line. Only
  // known keys enter.
  std::vector<std::pair<std::string, std::string>> seen;
  std::vector<int> seenLines;
  for (const TIniFile::TEntry& e : entries) {
    const TKnownSection* section = knownSection(e.section);
    // An entry without a key is a section heading. An unknown section is told at its first heading
    // only; the count finds an earlier one of the same name and passes the later ones over.
    if (e.key.empty()) {
      if (section || std::count_if(entries.begin(), entries.end(), [&e](const TIniFile::TEntry& o) {
            return o.key.empty() && o.section == e.section && o.line < e.line;
          }) > 0)
        continue;
      const std::string near = Nearest(e.section, sectionNames);
      std::string hint = "; did you mean [" + near + "]?";
      // With no name near enough to suggest, the hint lists all the sections that this kind of
      // file may have.
      if (near.empty()) {
        hint = " (it reads ";
        for (size_t i = 0; i < sectionNames.size(); ++i) hint += (i ? ", [" : "[") + sectionNames[i] + "]";
        hint += ")";
      }
      check.problems.push_back({e.line, "[" + e.section + "]", "Tavlo reads no such section" + hint});
      continue;
    }
    if (!section) {
      // The empty section name is that of keys above the first heading. No heading entry has told
      // of them, so they are reported here one by one.
      if (e.section.empty())
        check.problems.push_back({e.line, e.key, "a key before any [Section] line: Tavlo reads no such key"});
      continue;  // its section is said already
    }
    const std::vector<std::string> keys = Expand(section->keys);
    if (std::find(keys.begin(), keys.end(), e.key) == keys.end()) {
      std::string hint;
      // Hints are tried in order: a similar key in this section, the same key in another one, then
      // a key that only the settings file has.
      if (const std::string near = Nearest(e.key, keys); !near.empty()) {
        hint = "; did you mean " + near + "?";
      } else {
        for (const TKnownSection& other : known) {
          const std::vector<std::string> otherKeys = Expand(other.keys);
          if (std::find(otherKeys.begin(), otherKeys.end(), e.key) != otherKeys.end()) {
            // The first section in table order is named: Port under [Device] is said to belong in
            // [Publish], although [MQTT] has a Port too.
            hint = "; it belongs in [" + other.name + "]";
            break;
          }
        }
        // A device file takes a device's keys only: the rest are the
        // settings file's.
        if (hint.empty() && kind == TCheckedFile::Device)
          for (const TKnownSection& other : KnownSections(TCheckedFile::Settings)) {
            // Reached, for example, by SaveTo under [MainElements] in a device file: no device key
            // is near it, but the settings file has it in the same section.
            const std::vector<std::string> otherKeys = Expand(other.keys);
            if (other.name == e.section && std::find(otherKeys.begin(), otherKeys.end(), e.key) != otherKeys.end())
              hint = "; only the settings file reads it";
          }
      }
      check.problems.push_back({e.line, Key(e.section, e.key), "Tavlo reads no such key in this section" + hint});
      // Remembered so that the reader's own message about the same line is dropped further down
      // and the key is not reported twice.
      unknownKeyLines.push_back(e.line);
      continue;
    }
    const auto twice = std::find(seen.begin(), seen.end(), std::pair{e.section, e.key});
    if (twice != seen.end()) {
      // A repeat is not added to the list, so a third copy also points back to the first line.
      const int first = seenLines[static_cast<size_t>(twice - seen.begin())];
      check.problems.push_back({e.line, Key(e.section, e.key),
                                "given twice (first on line " + std::to_string(first) +
                                    "): Tavlo reads only the first, \"" + ini->ReadString(e.section, e.key, "") +
                                    "\""});
      continue;
    }
    seen.emplace_back(e.section, e.key);
    seenLines.push_back(e.line);
  }

  // Uses the reader's own result rather than a second reading of the rules, so the summary below
  // shows the values it arrived at.
  const TSettings s = ReadSettingsFrom(*ini);
  for (const std::string& m : s.messages) {
    TSettingsProblem p = FromMessage(m, entries);
    // Unknown keys of [Channels] and [Alerts] are said above, with a hint.
    if (p.line > 0 && std::find(unknownKeyLines.begin(), unknownKeyLines.end(), p.line) != unknownKeyLines.end())
      continue;
    check.problems.push_back(p);
  }
  // Tests that the key is there, not what it holds. No line can be named for a missing key, hence
  // the 0.
  if (std::none_of(entries.begin(), entries.end(),
                   [](const TIniFile::TEntry& e) { return e.section == "MainElements" && e.key == "IPAddr"; }))
    check.problems.push_back({0, "", std::string("no IPAddr: Tavlo would poll the default ") + KDefaultIpAddr +
                                         " (set [MainElements] IPAddr to the device's address)"});
  if (kind == TCheckedFile::Settings && HowOftenFrom(s.howOftenCrude) == 0)
    check.problems.push_back({LineOf(entries, "MainElements", "HowOftenCrudeControl"),
                              Key("MainElements", "HowOftenCrudeControl"),
                              "\"" + s.howOftenCrude + "\" is not a whole number of cycles from 1 to 65535; a start uses 3"});
  for (const TWholeKey& w : WholeKeys(kind)) {
    const int line = LineOf(entries, w.section, w.key);
    // A key that is not in the file is no mistake: its default is what is wanted.
    if (line == 0) continue;
    const std::string text = ini->ReadString(w.section, w.key, "");
    // Read as the start reads it: a text is a number when two defaults
    // give the same answer.
    const int32_t a = ini->ReadInteger(w.section, w.key, 0), b = ini->ReadInteger(w.section, w.key, 1);
    // Being a number is not enough: StartHr=300 gives the same answer twice and is still reported,
    // as its limit is 255.
    if (a == b && a >= w.lo && a <= w.hi) continue;
    const std::string range = w.lo == INT32_MIN ? "a whole number"
                                                : "a whole number from " + std::to_string(w.lo) + " to " + std::to_string(w.hi);
    check.problems.push_back({line, Key(w.section, w.key),
                              "\"" + text + "\" is not " + range + "; a start uses " + std::to_string(w.def)});
  }
  // The live page's metric names, said at its start.
  std::vector<TChannelMetricSpec> specs;
  for (const TChannelConfig& c : s.channels.channels) specs.push_back({c.channel, c.unit, c.metric});
  for (const TChannelMetric& m : ChannelMetrics(specs))
    if (!m.problem.empty()) check.problems.push_back(FromMessage(m.problem, entries));
  std::string runWhy;
  std::string program;
  if (!s.alerts.run.empty()) {
    // An empty runWhy after this means that the program can be started; the summary relies on that
    // to decide whether to show the Run line.
    program = AlertProgramPath(s.alerts.run, runWhy);
    if (!runWhy.empty())
      check.problems.push_back({LineOf(entries, "Alerts", "Run"), Key("Alerts", "Run"),
                                "the program cannot be started: " + (program.empty() ? runWhy : program + ": " + runWhy)});
  }

  // In the file's order; what no one line holds last.
  std::stable_sort(check.problems.begin(), check.problems.end(), [](const TSettingsProblem& a, const TSettingsProblem& b) {
    return (a.line == 0 ? INT_MAX : a.line) < (b.line == 0 ? INT_MAX : b.line);
  });

  // What a start would set up.
  check.watchedUrl = WholeUrl(SafeToShow(WatchedUrlOf(s.ipAddr, s.page), s.device));
  check.accepted.push_back("Watched page: " + check.watchedUrl);
  // A configured channel 1 takes the place of the format-code rule, which is therefore listed only
  // when there is none.
  const bool oneNamed = std::any_of(s.channels.channels.begin(), s.channels.channels.end(),
                                    [](const TChannelConfig& c) { return c.channel == 1; });
  if (!oneNamed) check.rules.push_back(ChannelOneRule(s));
  for (const TChannelConfig& c : s.channels.channels) check.rules.push_back(ChannelHeaderLine(c));
  // The rules stay in a list of their own as well, apart from the other accepted lines.
  for (const std::string& r : check.rules) check.accepted.push_back(r);
  for (const TAlertLine& a : s.alerts.lines) check.accepted.push_back(AlertLine(s, a));
  if (s.alerts.silentMinutes > 0)
    check.accepted.push_back("Alert: device silent after " + Number(s.alerts.silentMinutes) +
                             " min without a good fetch");
  if (s.alerts.Empty()) check.accepted.push_back("Alerts: none");
  if (!s.alerts.run.empty() && runWhy.empty()) {
    // Split as the runner splits it. The first word is left out of the loop because the resolved
    // path in `program` stands for it.
    const QStringList words = QProcess::splitCommand(QString::fromLocal8Bit(s.alerts.run));
    std::string line = "Run: " + program;
    for (qsizetype i = 1; i < words.size(); ++i) line += " " + words[i].toLocal8Bit().toStdString();
    check.accepted.push_back(line + (s.alerts.Empty() ? " (but no alert is set)" : ""));
  }
  if (kind == TCheckedFile::Settings) check.accepted.push_back(LivePage(s));
  // Without a set ClientId the name depends on the working folder, which this function is not
  // given, so a placeholder stands for the hash.
  if (kind == TCheckedFile::Settings && s.mqtt.on)
    check.accepted.push_back(MqttSettingsLine(
        s.mqtt, s.mqtt.clientId.empty() ? "tavlo-" + LocalHostName() + "-<the working folder's hash>" : s.mqtt.clientId));
  return check;
}

// Problems come first, one to a line as path, line, key and text, for example "Tavloini.txt:12:
// [Times] StartHr: ...". The line number and the key are left out when there is none.
std::string CheckReport(const TSettingsCheck& check) {
  std::ostringstream out;
  for (const TSettingsProblem& p : check.problems) {
    out << check.path;
    if (p.line > 0) out << ":" << p.line;
    out << ": ";
    if (!p.key.empty()) out << p.key << ": ";
    out << p.text << "\n";
  }
  // Nothing was read, so there are no accepted settings to list.
  if (!check.readable) return out.str() + std::to_string(check.problems.size()) + " problem(s) found.\n";
  for (const std::string& a : check.accepted) out << a << "\n";
  out << (check.problems.empty() ? "No problems found.\n"
                                 : std::to_string(check.problems.size()) + " problem(s) found.\n");
  return out.str();
}

int RunSettingsCheck(const std::string& settingsPath) {
  const TSettingsCheck check = CheckSettingsFile(settingsPath);
  std::cout << CheckReport(check) << std::flush;
  // Success needs a readable file without a single problem. Each device below can only turn this
  // to false, and the loop goes on after a failure so that all of them are reported.
  bool ok = check.readable && check.problems.empty();
  // Each device file as a start would take it: the ones left out with why,
  // the others checked as the settings file is.
  const std::string folder = DevicesFolderOf(settingsPath);
  const TDeviceFiles files = ReadDeviceFiles(folder);
  for (const std::string& p : files.leftOut) std::cout << "\n" << folder.substr(0, folder.size() - 7) << p << "\n";
  for (const TDeviceSettings& d : files.devices) {
    TSettingsCheck device = CheckSettingsFile(folder + "/" + d.name + ".ini", TCheckedFile::Device);
    device.path = folder + "/" + d.name + ".ini";
    std::cout << "\nDevice " << d.name << ", every " << d.everySeconds << " s, logged in " << d.name << "/"
              << KDataLogFileName << "\n"
              << CheckReport(device);
    ok = ok && device.readable && device.problems.empty();
  }
  // A device file that was left out fails the check even when the remaining ones have no problem.
  if (!files.leftOut.empty()) ok = false;
  std::cout << std::flush;
  // A full disk or a closed pipe loses the report, so it must not end in status 0.
  if (!std::cout) return 1;
  return ok ? 0 : 1;
}

namespace {

// After a refused certificate: the one the device shows, read by a handshake
// that checks nothing, and the line that trusts exactly it, so that a person
// can trust on first use what they see.
std::string CertificateShown(const std::string& url, const THttpOptions& device) {
  const TPeerCertificate c = ReadPeerCertificate(url, device);
  // A handshake that fails still gives a line to print, so the caller needs no case of its own for
  // it.
  if (!c.error.empty()) return "Certificate: none read (" + SafeToShow(c.error, device) + ")\n";
  std::string names;
  for (const std::string& n : c.names) names += (names.empty() ? "" : ", ") + n;
  return SafeToShow("Certificate: " + c.subject + (names.empty() ? "" : " (" + names + ")") +
                        "\nTo trust exactly this certificate, put in [Device]:\n  PinnedKey=" + c.pinnedKey + "\n",
                    device);
}

// The first device's fetch through its windows, as a cycle would make it.
bool OnceForMain(const std::string& settingsPath) {
  // The cycle's files go to a folder of this run's own.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavlo-once.XXXXXX").string();
  // mkdtemp writes the real name over the six X characters, so it needs the string's own buffer
  // and not a copy. A failure returns before the process's folder has been changed, with nothing
  // to undo.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::cout << "Cannot make a temporary folder: " << std::strerror(errno) << "\n";
    return false;
  }
  const std::string tmp = tmpl;
  const std::string startDir = WorkDir();
  // Set before the forms are made, so that what they write during start-up goes to the temporary
  // folder and not to the user's.
  SetWorkDir(tmp);
  SetSettingsPath(settingsPath);

  CreateTavloForms();
  TTavloF1& f = *Tavlof1;
  // What the start said (the settings' problems) belongs to the answer too.
  const size_t messagesBefore = 0;
  // Nothing listens: a Tavlo already running may hold the port.
  f.stSettings.publishPort = 0;
  // The devices of the devices/ folder are fetched on their own below.
  f.boDevicesWanted = false;
  // Nor is anything pushed to a broker: a once is no reading of the run's.
  f.stSettings.mqtt.on = false;
  f.cbOperationSpeed->setChecked(true);
  QEvent activate(QEvent::WindowActivate);
  // sendEvent runs the window's handler before it returns. The settings switched off above must be
  // set by then, or the activation would still see the ones from the file.
  QCoreApplication::sendEvent(&f, &activate);
  // The timer is stopped so that the direct call below makes the one cycle and no second one
  // follows.
  f.Timer1->SetEnabled(false);
  const int64_t failuresBefore = f.stats.fetchFailures;
  // A reference, not a copy: read again after the cycle, it shows the new count, which is compared
  // with tlsBefore.
  auto& tlsFailures = f.stats.failuresByReason[static_cast<size_t>(TFetchFailure::Tls)];
  const int64_t tlsBefore = tlsFailures;
  RunHandler([&] { f.Timer1Timer(); });

  std::ostringstream out;
  // Both halves are needed: without the count of fetches, a cycle that never asked the device
  // would pass as a good one.
  const bool fetched = f.stats.fetchFailures == failuresBefore && f.stats.fetches > 0;
  out << "Watched page: " << UrlWithoutPassword(f.stats.watchedUrl) << "\n";
  out << "Fetch: " << (fetched ? "ok, " + std::to_string(f.sPageThisCycle.size()) + " bytes" : "failed") << "\n";
  bool allRead = fetched;
  const bool oneNamed = f.Channel1Named();
  const bool channelsPresent = f.stSettings.channels.present;
  // Channel 1 under the format-code rule has three outcomes: a reading, a failure when there is no
  // [Channels] section, and a harmless absence when there is one, since the page may then lack a
  // format-code line.
  if (!oneNamed && fetched) {
    if (f.boChannel1Recorded) {
      // The cast makes the stream print the code as a number; a byte would come out as a
      // character.
      out << "Channel 1: " << f.sDatumFrmServer[1] << " (format code " << static_cast<int>(f.bFmtCode[0]) << ")\n";
    } else if (!channelsPresent) {
      out << "Channel 1: no reading (see the messages below)\n";
      allRead = false;
    } else {
      out << "Channel 1: not read: the page has no format-code line\n";
    }
  }
  const auto& channels = f.stSettings.channels.channels;
  for (size_t i = 0; i < channels.size(); ++i) {
    out << "Channel " << channels[i].channel << " (" << channels[i].name << "): ";
    // Readings and channels are paired by index. The list of readings may be shorter, in which
    // case "no reading" is printed without a reason.
    if (i < f.vChannelReadings.size() && f.vChannelReadings[i].ok) {
      out << f.vChannelReadings[i].value << (channels[i].unit.empty() ? "" : " " + channels[i].unit) << "\n";
    } else {
      out << "no reading" << (i < f.vChannelReadings.size() ? ": " + f.vChannelReadings[i].reason : "") << "\n";
      allRead = false;
    }
  }
  if (tlsFailures > tlsBefore)
    out << CertificateShown(WatchedUrlOf(f.eLoadFromIPAddr->Text(), f.eLoadFromPageName->Text()), f.stSettings.device);
  // The cycle's own lines: with many channels the header and the records
  // fill the pane past its flush, which empties it.
  out << "Record lines:\n";
  for (const std::string& line : f.rdThisCycle.recordLines) out << "  " << line << "\n";
  const auto& lines = f.errLog.Lines();
  if (lines.size() > messagesBefore) {
    out << "Messages:\n";
    for (size_t i = messagesBefore; i < lines.size(); ++i) out << "  " << lines[i] << "\n";
  }
  std::cout << out.str() << std::flush;

  // No close: nothing of this cycle is kept, and the settings stay as they are.
  f.meDataHarvest->OnAdding = nullptr;
  // `f` refers to a form that is gone after this, so whatever the answer needs from it has to be
  // printed before.
  DestroyTavloForms();
  try {
    // The starting folder may have vanished in the meantime. The answer is already printed, so the
    // failure is ignored.
    SetWorkDir(startDir);
  } catch (const std::exception&) {
  }
  std::error_code ec;
  // The error_code form does not throw, so a temporary folder that cannot be removed leaves the
  // result as it is.
  std::filesystem::remove_all(tmp, ec);
  return allRead;
}
}  // namespace


namespace {
// One fetch of a device of the devices/ folder, printed as the first
// device's is. True when every channel read.
bool OnceForDevice(const TDeviceSettings& d, std::ostream& out) {
  // Runs on a thread of its own, so it writes to the stream it is given and leaves printing to
  // RunOnce.
  const std::string url = WatchedUrlOf(d.ipAddr, d.page);
  out << "Device " << d.name << " (" << d.file << ")\n";
  out << "Watched page: " << SafeToShow(url, d.device) << "\n";
  THttpClient client(d.device);
  client.HTTPMethod("GET", url);
  // An answer that arrives in full can still be a failure: 200 passes, 302 and 404 do not.
  const bool fetched = client.Complete() && client.ResultCode() >= 100 && client.ResultCode() <= 299;
  if (!fetched) {
    out << "Fetch: failed: "
        << (client.Complete() ? "status " + std::to_string(client.ResultCode()) : client.ErrorText()) << "\n";
    if (ClassifyFetchFailure(client.Complete(), client.ResultCode(), client.ErrorText()) == TFetchFailure::Tls)
      out << CertificateShown(url, d.device);
    return false;
  }
  out << "Fetch: ok, " << client.Document().size() << " bytes\n";
  TPageNotes notes;
  // The notes are filled along with the reading and are printed below: a missing format-code line
  // and what was rounded.
  const TCycleReading r = ReadDevicePage(d, client.Document(), Now(), 0, &notes);
  bool allRead = true;
  if (notes.noFmtCode) out << "Channel 1: not read: the page has no format-code line\n";
  for (const TChannelValue& c : r.channels) {
    out << "Channel " << c.channel << " (" << c.name << "): ";
    if (c.ok) {
      out << c.value << (c.unit.empty() ? "" : " " + c.unit) << "\n";
    } else {
      out << "no reading: " << c.reason << "\n";
      allRead = false;
    }
  }
  out << "Record lines:\n";
  for (const std::string& l : r.recordLines) out << "  " << l << "\n";
  if (!notes.rounded.empty()) {
    out << "Messages:\n";
    for (const auto& [channel, note] : notes.rounded) out << "  " << note << "\n";
  }
  // Recorded is asked as well, because a page with no channels in the result would leave allRead
  // true.
  return allRead && r.Recorded();
}
}  // namespace

int RunOnce(const std::string& settingsPath, const std::optional<std::string>& device, int timeoutSeconds) {
  // Without the file there is no address the user has chosen, so the run ends before anything is
  // fetched.
  if (!std::filesystem::exists(settingsPath)) {
    std::cout << "No settings file at " << settingsPath << ": nothing to fetch.\n";
    return 1;
  }
  // Someone is waiting at the terminal: a device that does not answer is
  // given up on long before a service would.
  LimitHttpWaitMs(static_cast<long>(timeoutSeconds) * 1000);
  const TDeviceFiles files = ReadDeviceFiles(DevicesFolderOf(settingsPath));
  // Without --device everything is fetched. The main device has no file in the folder, so its name
  // is let through the search below.
  const bool mainToo = !device || *device == KMainDeviceName;
  if (device && !mainToo &&
      std::none_of(files.devices.begin(), files.devices.end(), [&](const TDeviceSettings& d) { return d.name == *device; })) {
    std::cout << "No device " << *device << " in " << DevicesFolderOf(settingsPath) << ".\n";
    // The wanted device may be missing because its file has a problem, so the problems are shown
    // with the refusal.
    for (const std::string& p : files.problems) std::cout << "  " << p << "\n";
    return 1;
  }
  // The devices are asked all at once, each on a thread of its own, so the
  // answer takes as long as the slowest device, not as all of them together.
  struct TAnswer {
    std::ostringstream out;
    bool read = false;
  };
  // Each answer is held by pointer so that it stays in place when the vector grows: the threads
  // already running write through its address.
  std::vector<std::unique_ptr<TAnswer>> answers;
  std::vector<std::thread> asking;
  for (const TDeviceSettings& d : files.devices) {
    // Skipped devices add neither an answer nor a thread, so the same index fits both lists in the
    // loop that joins.
    if (device && d.name != *device) continue;
    answers.push_back(std::make_unique<TAnswer>());
    // The device is captured by reference, which holds because `files` lives until after the
    // joins. The answer's pointer is copied, since `answers` changes in the next round.
    asking.emplace_back([&d, a = answers.back().get()] {
      a->out << "\n";
      a->read = OnceForDevice(d, a->out);
    });
  }
  bool allRead = true;
  // Stays on the calling thread, as Qt's windows must be used from the GUI thread, while the other
  // devices are being asked. Its answer is printed first.
  if (mainToo) allRead = OnceForMain(settingsPath);
  for (size_t i = 0; i < asking.size(); ++i) {
    // The join comes before the answer is read, so no lock is needed. Answers appear in the order
    // of the device files, whichever device was quickest.
    asking[i].join();
    std::cout << answers[i]->out.str() << std::flush;
    allRead = answers[i]->read && allRead;
  }
  // Problems of other device files do not matter to someone who asked for one device by name; in a
  // full run they are shown and make the status 1.
  if (!device && !files.problems.empty()) {
    std::cout << "\nDevice files:\n";
    for (const std::string& p : files.problems) std::cout << "  " << p << "\n";
    allRead = false;
  }
  return allRead && std::cout ? 0 : 1;
}

}  // namespace tavlo
