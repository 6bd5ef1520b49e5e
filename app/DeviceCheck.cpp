#include "app/DeviceCheck.h"

#include <QCoreApplication>
#include <QEvent>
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
#include "platform/IniFile.h"
#include "platform/Paths.h"
#include "poll/FetchOutcome.h"

namespace tavlo {

namespace {

struct TKeyPlace {
  std::string section, key;
  int line = 0;
};

// Where each key of the file stands. The reader itself keeps no line
// numbers; a key is found again the way the reader finds it (section and
// key compared without regard to case, blanks around the name ignored).
std::vector<TKeyPlace> KeyPlaces(const std::string& bytes) {
  std::vector<TKeyPlace> places;
  std::string section;
  int lineNo = 0;
  size_t at = 0;
  while (at <= bytes.size()) {
    size_t end = bytes.find_first_of("\r\n", at);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(at, end - at);
    ++lineNo;
    if (lineNo == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos) {
      if (line[first] == '[') {
        const size_t close = line.find(']', first);
        if (close != std::string::npos) section = line.substr(first + 1, close - first - 1);
      } else if (const size_t eq = line.find('='); eq != std::string::npos && line[first] != ';' && line[first] != '#') {
        std::string key = line.substr(first, eq - first);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
        places.push_back({section, key, lineNo});
      }
    }
    if (end == bytes.size()) break;
    at = end + ((bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ? 2 : 1);
  }
  return places;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The key a message is about: the longest key of the file the message names,
// or for the colour message (which names a channel number, not its key) that
// channel's colour key.
TSettingsProblem Place(const std::string& message, const std::vector<TKeyPlace>& places) {
  TSettingsProblem p;
  p.text = message;
  const std::string lowerMessage = Lower(message);
  const TKeyPlace* best = nullptr;
  const std::string colourTail = "param number ";
  if (const size_t c = lowerMessage.rfind(colourTail); c != std::string::npos) {
    const std::string wanted = "pcolor " + message.substr(c + colourTail.size());
    for (const TKeyPlace& k : places)
      if (Lower(k.section) == "colors" && Lower(k.key) == Lower(wanted)) best = &k;
  }
  for (const TKeyPlace& k : places) {
    if (best != nullptr && best->key.size() >= k.key.size()) continue;
    const std::string key = Lower(k.key);
    // "Read 3" in "Error in ini file Read 3: ..." and "[Publish] Port:" alike;
    // a key must stand as a whole word, so "Port" does not match "Ports".
    for (size_t at = lowerMessage.find(key); at != std::string::npos; at = lowerMessage.find(key, at + 1)) {
      const size_t after = at + key.size();
      const bool startOk = at == 0 || !std::isalnum(static_cast<unsigned char>(lowerMessage[at - 1]));
      const bool endOk = after == lowerMessage.size() || !std::isalnum(static_cast<unsigned char>(lowerMessage[after]));
      const bool sectionOk = lowerMessage.find("[" + Lower(k.section) + "]") != std::string::npos ||
                             lowerMessage.find('[') == std::string::npos;
      if (startOk && endOk && sectionOk) {
        best = &k;
        break;
      }
    }
  }
  if (best != nullptr) {
    p.line = best->line;
    p.key = "[" + best->section + "] " + best->key;
  }
  return p;
}

std::string ChannelOneRule(const TSettings& s) {
  const int line = s.whereFmtCodeIsInPageWatched + 1;
  return "Channel 1: the format code on line " + std::to_string(line) + ", its data on line " +
         std::to_string(line + 1) + (s.channels.present ? " (only when the page has a format-code line)" : "");
}

}  // namespace

TSettingsCheck CheckSettingsFile(const std::string& path) {
  TSettingsCheck check;
  check.path = path;
  std::string bytes;
  try {
    bytes = ReadFileBytes(path);
  } catch (const std::exception& e) {
    check.problems.push_back({0, "", std::string("cannot read the settings file: ") + e.what()});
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
  const TSettings s = ReadSettingsFrom(*ini);
  const std::vector<TKeyPlace> places = KeyPlaces(bytes);
  for (const std::string& m : s.messages) check.problems.push_back(Place(m, places));
  if (HowOftenFrom(s.howOftenCrude) == 0) {
    TSettingsProblem p = Place("[MainElements] HowOftenCrudeControl: \"" + s.howOftenCrude +
                                   "\" is not a whole number of cycles from 1 to 65535; a start uses 3",
                               places);
    check.problems.push_back(p);
  }
  check.watchedUrl = SafeToShow(WatchedUrlOf(s.ipAddr, s.page), s.device);
  const bool oneNamed = std::any_of(s.channels.channels.begin(), s.channels.channels.end(),
                                    [](const TChannelConfig& c) { return c.channel == 1; });
  if (!oneNamed) check.rules.push_back(ChannelOneRule(s));
  for (const TChannelConfig& c : s.channels.channels) check.rules.push_back(ChannelHeaderLine(c));
  return check;
}

std::string CheckReport(const TSettingsCheck& check) {
  std::ostringstream out;
  for (const TSettingsProblem& p : check.problems) {
    out << check.path;
    if (p.line > 0) out << ":" << p.line;
    out << ": ";
    if (!p.key.empty()) out << p.key << ": ";
    out << p.text << "\n";
  }
  if (!check.readable) return out.str();
  out << "Watched page: " << check.watchedUrl << "\n";
  for (const std::string& r : check.rules) out << r << "\n";
  out << (check.problems.empty() ? "No problems found.\n"
                                 : std::to_string(check.problems.size()) + " problem(s) found.\n");
  return out.str();
}

int RunSettingsCheck(const std::string& settingsPath) {
  const TSettingsCheck check = CheckSettingsFile(settingsPath);
  std::cout << CheckReport(check) << std::flush;
  bool ok = check.readable && check.problems.empty();
  // Each device file as a start would take it: the ones left out with why,
  // the others checked as the settings file is.
  const std::string folder = DevicesFolderOf(settingsPath);
  const TDeviceFiles files = ReadDeviceFiles(folder);
  for (const std::string& p : files.leftOut) std::cout << "\n" << folder.substr(0, folder.size() - 7) << p << "\n";
  for (const TDeviceSettings& d : files.devices) {
    TSettingsCheck device = CheckSettingsFile(folder + "/" + d.name + ".ini");
    device.path = folder + "/" + d.name + ".ini";
    std::cout << "\nDevice " << d.name << ", every " << d.everySeconds << " s, logged in " << d.name << "/"
              << KDataLogFileName << "\n"
              << CheckReport(device);
    ok = ok && device.readable && device.problems.empty();
  }
  if (!files.leftOut.empty()) ok = false;
  std::cout << std::flush;
  if (!std::cout) return 1;
  return ok ? 0 : 1;
}

namespace {

// After a refused certificate: the one the device shows, read by a handshake
// that checks nothing, and the line that trusts exactly it, so that a person
// can trust on first use what they see.
std::string CertificateShown(const std::string& url, const THttpOptions& device) {
  const TPeerCertificate c = ReadPeerCertificate(url, device);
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
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::cout << "Cannot make a temporary folder: " << std::strerror(errno) << "\n";
    return false;
  }
  const std::string tmp = tmpl;
  const std::string startDir = WorkDir();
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
  f.cbOperationSpeed->setChecked(true);
  QEvent activate(QEvent::WindowActivate);
  QCoreApplication::sendEvent(&f, &activate);
  f.Timer1->SetEnabled(false);
  const int headerLines = f.meDataHarvest->Count();
  const int64_t failuresBefore = f.stats.fetchFailures;
  auto& tlsFailures = f.stats.failuresByReason[static_cast<size_t>(TFetchFailure::Tls)];
  const int64_t tlsBefore = tlsFailures;
  RunHandler([&] { f.Timer1Timer(); });

  std::ostringstream out;
  const bool fetched = f.stats.fetchFailures == failuresBefore && f.stats.fetches > 0;
  out << "Watched page: " << UrlWithoutPassword(f.stats.watchedUrl) << "\n";
  out << "Fetch: " << (fetched ? "ok, " + std::to_string(f.sPageThisCycle.size()) + " bytes" : "failed") << "\n";
  bool allRead = fetched;
  const bool oneNamed = f.Channel1Named();
  const bool channelsPresent = f.stSettings.channels.present;
  if (!oneNamed && fetched) {
    if (f.boChannel1Recorded) {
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
    if (i < f.vChannelReadings.size() && f.vChannelReadings[i].ok) {
      out << f.vChannelReadings[i].value << (channels[i].unit.empty() ? "" : " " + channels[i].unit) << "\n";
    } else {
      out << "no reading" << (i < f.vChannelReadings.size() ? ": " + f.vChannelReadings[i].reason : "") << "\n";
      allRead = false;
    }
  }
  if (tlsFailures > tlsBefore)
    out << CertificateShown(WatchedUrlOf(f.eLoadFromIPAddr->Text(), f.eLoadFromPageName->Text()), f.stSettings.device);
  out << "Record lines:\n";
  for (int i = headerLines; i < f.meDataHarvest->Count(); ++i) out << "  " << f.meDataHarvest->Get(i) << "\n";
  const auto& lines = f.errLog.Lines();
  if (lines.size() > messagesBefore) {
    out << "Messages:\n";
    for (size_t i = messagesBefore; i < lines.size(); ++i) out << "  " << lines[i] << "\n";
  }
  std::cout << out.str() << std::flush;

  // No close: nothing of this cycle is kept, and the settings stay as they are.
  f.meDataHarvest->OnAdding = nullptr;
  DestroyTavloForms();
  try {
    SetWorkDir(startDir);
  } catch (const std::exception&) {
  }
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  return allRead;
}
}  // namespace


namespace {
// One fetch of a device of the devices/ folder, printed as the first
// device's is. True when every channel read.
bool OnceForDevice(const TDeviceSettings& d, std::ostream& out) {
  const std::string url = WatchedUrlOf(d.ipAddr, d.page);
  out << "Device " << d.name << " (" << d.file << ")\n";
  out << "Watched page: " << SafeToShow(url, d.device) << "\n";
  THttpClient client(d.device);
  client.HTTPMethod("GET", url);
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
  return allRead && r.Recorded();
}
}  // namespace

int RunOnce(const std::string& settingsPath, const std::optional<std::string>& device) {
  if (!std::filesystem::exists(settingsPath)) {
    std::cout << "No settings file at " << settingsPath << ": nothing to fetch.\n";
    return 1;
  }
  const TDeviceFiles files = ReadDeviceFiles(DevicesFolderOf(settingsPath));
  const bool mainToo = !device || *device == KMainDeviceName;
  if (device && !mainToo &&
      std::none_of(files.devices.begin(), files.devices.end(), [&](const TDeviceSettings& d) { return d.name == *device; })) {
    std::cout << "No device " << *device << " in " << DevicesFolderOf(settingsPath) << ".\n";
    for (const std::string& p : files.problems) std::cout << "  " << p << "\n";
    return 1;
  }
  // The devices are asked all at once, each on a thread of its own, so the
  // answer takes as long as the slowest device, not as all of them together.
  struct TAnswer {
    std::ostringstream out;
    bool read = false;
  };
  std::vector<std::unique_ptr<TAnswer>> answers;
  std::vector<std::thread> asking;
  for (const TDeviceSettings& d : files.devices) {
    if (device && d.name != *device) continue;
    answers.push_back(std::make_unique<TAnswer>());
    asking.emplace_back([&d, a = answers.back().get()] {
      a->out << "\n";
      a->read = OnceForDevice(d, a->out);
    });
  }
  bool allRead = true;
  if (mainToo) allRead = OnceForMain(settingsPath);
  for (size_t i = 0; i < asking.size(); ++i) {
    asking[i].join();
    std::cout << answers[i]->out.str() << std::flush;
    allRead = answers[i]->read && allRead;
  }
  if (!device && !files.problems.empty()) {
    std::cout << "\nDevice files:\n";
    for (const std::string& p : files.problems) std::cout << "  " << p << "\n";
    allRead = false;
  }
  return allRead && std::cout ? 0 : 1;
}

}  // namespace tavlo
