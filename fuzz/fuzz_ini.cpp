// The settings reader and writer on any file: nothing crashes, what is read,
// written to a new file and read again is the same, and changing one key of
// the file leaves every other key as it was.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/IniFile.h"

using namespace tavlo;

namespace {
std::string Folder() {
  static const std::string folder = [] {
    char name[] = "/tmp/tavlo-fuzz-ini-XXXXXX";
    return std::string(mkdtemp(name)) + "/";
  }();
  return folder;
}

// Whether the key is there: no single default can tell, as any text can be
// a stored value.
bool Has(const TIniFile& ini, const std::string& section, const std::string& key) {
  return ini.ReadString(section, key, "a") != "a" || ini.ReadString(section, key, "b") != "b";
}

struct TEntry {
  std::string section, key, value;
};

std::vector<TEntry> Everything(const TIniFile& ini) {
  std::vector<TEntry> out;
  for (const auto& s : ini.ReadSections())
    for (const auto& k : ini.ReadSection(s)) {
      if (!Has(ini, s, k)) std::abort();  // a listed key must be found
      out.push_back({s, k, ini.ReadString(s, k, "")});
    }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string original = Folder() + "original.ini", copy = Folder() + "copy.ini";
  WriteFileAtomically(original, std::string(reinterpret_cast<const char*>(data), size), TFileSync::Unsynced);
  ::unlink(copy.c_str());

  TIniFile ini(original);
  const std::vector<TEntry> entries = Everything(ini);
  for (const auto& e : entries) (void)ini.ReadInteger(e.section, e.key, 0);

  // Into a new file and back.
  TIniFile fresh(copy);
  std::vector<TEntry> written;
  for (const auto& e : entries) {
    try {
      fresh.WriteString(e.section, e.key, e.value);
      written.push_back(e);
    } catch (const std::invalid_argument&) {
      // A name the writer refuses (it could not be read back as it is).
    }
  }
  fresh.UpdateFile();
  const TIniFile back(copy);
  for (const auto& e : written)
    if (!Has(back, e.section, e.key) || back.ReadString(e.section, e.key, "") != e.value) std::abort();

  // One key changed in place; all others unchanged.
  for (const auto& target : written) {
    ini.WriteString(target.section, target.key, "changed");
    ini.UpdateFile();
    const TIniFile again(original);
    for (const auto& e : entries) {
      const bool isTarget = e.section == target.section && e.key == target.key;
      if (!Has(again, e.section, e.key) || again.ReadString(e.section, e.key, "") != (isTarget ? "changed" : e.value))
        std::abort();
    }
    break;
  }
  return 0;
}
