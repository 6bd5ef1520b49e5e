// The settings file: read once at start, written back at close.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "app/DevicesWindow.h"
#include "app/tavlo_graph_u1.h"
#include "app/tavlo_readings_u1.h"
#include "app/tavlou1.h"
#include "platform/Errors.h"
#include "platform/Paths.h"
#include "platform/RunMode.h"
#include "platform/Signals.h"

namespace tavlo {

void TTavloF1::ReadSettings() {
  const std::string path = SettingsPath();
  boSettingsUnreadable = false;
  try {
    dfIniFile = std::make_unique<TIniFile>(path);
  } catch (const EInOutError& e) {
    // The run goes on with the defaults. The file is not written back at
    // close: the defaults would overwrite whatever the user keeps there.
    Say(TSayKind::Error, std::string("Error: ") + e.what(), e.what());
    boSettingsUnreadable = true;
    dfIniFile = std::make_unique<TIniFile>(std::string());
  }
  stSettings = ReadSettingsFrom(*dfIniFile);
  const TSettings& s = stSettings;
  eLoadFromIPAddr->SetText(s.ipAddr);
  eLoadFromPageName->SetText(s.page);
  eSaveTo->SetText(s.saveTo);
  eExten->SetText(s.extension);
  eCodeDataInSrc->SetText(s.codeForTypeOfDataSource);
  sHowOftenCrude = s.howOftenCrude;
  eHowOften->SetText(sHowOftenCrude);
  bWhereFmtCodeIsInPageWatched = s.whereFmtCodeIsInPageWatched;
  bHrStrt = s.hrStart;
  eTimeFrmHr->SetText(std::to_string(bHrStrt));
  bHrLast = s.hrLast;
  eTimeToHr->SetText(std::to_string(bHrLast));
  // Applied together: where a window may go depends on its size.
  SetBounds(s.main.left, s.main.top, s.main.width, s.main.height);
  iWPsReL = s.readings.left;
  iWPsReT = s.readings.top;
  iWPsReW = s.readings.width;
  iWPsReH = s.readings.height;
  iWPsGrL = s.graph.left;
  iWPsGrT = s.graph.top;
  iWPsGrW = s.graph.width;
  iWPsGrH = s.graph.height;
  for (int n = 0; n <= KParamIndexMax; ++n) {
    wPltOffset[n] = s.offset[n];
    rPltScale[n] = s.scale[n];
    bPDataTypeCode[n] = s.dataTypeCode[n];
    clPColor[n] = s.color[n];
  }
  stats.watchedUrl = SafeToShow(WatchedUrlOf(s.ipAddr, s.page), s.device);
  // Each problem is a kind of its own, so that eight bad colours are eight
  // lines, as they are eight boxes; the box is Sm's.
  for (const std::string& message : s.messages)
    Say(TSayKind::Error, message, std::string("debug- ") + Vers + ": " + message, "settings: " + message);
  // A file that holds a sign-in is the owner's alone, whoever made it.
  if (!boSettingsUnreadable && (s.device.HoldsSecrets() || !s.mqtt.password.empty()) &&
      ::chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0)
    Say(TSayKind::Error, "The settings file \"" + path +
                             "\" holds a password or key but could not be made readable by its owner only: " +
                             std::strerror(errno));
  // The user's own choice, so news rather than trouble (no error is
  // counted for it every run); said once so that whoever reads the log
  // knows the devices' certificates go unchecked.
  if (s.device.insecure)
    Say(TSayKind::Notice, "[Device] Insecure=1: the certificates of https devices are not checked.");
  bFmtCode[0] = 255;
  dfIniFile.reset();
}

void TTavloF1::WriteSettings() {
  // Without windows nothing in the settings can change: the file stays the
  // one its owner wrote, byte for byte.
  if (Headless()) return;
  const std::string path = SettingsPath();
  // At a stop nobody is there to read a box, and the program ends at once.
  const auto tell = [this](const std::string& text) { Say(TSayKind::Error, text, StopSignalled() ? "" : text); };
  if (boSettingsUnreadable) {
    tell("The settings were not saved: \"" + path + "\" could not be read at start, so it was left as it is.");
    return;
  }
  try {
    dfIniFile = std::make_unique<TIniFile>(path);
    TIniFile& ini = *dfIniFile;
    const char* main = "MainElements";
    ini.WriteString(main, "IPAddr", eLoadFromIPAddr->Text());
    ini.WriteString(main, "Page", eLoadFromPageName->Text());
    ini.WriteString(main, "SaveTo", eSaveTo->Text());
    ini.WriteString(main, "Extension", eExten->Text());
    ini.WriteString(main, "CodeForTypeOfDataSource", eCodeDataInSrc->Text());
    ini.WriteString(main, "HowOftenCrudeControl", eHowOften->Text());
    ini.WriteInteger(main, "WhereFmtCodeLineIs", bWhereFmtCodeIsInPageWatched + 1);

    const char* win = "WindowPosnAndSize";
    const struct {
      const char* name;
      TForm* form;
    } windows[] = {{"Main", this}, {"Readings", Tavlo_readings_f1}, {"Graph", Tavlo_graph_f1}};
    auto writeBounds = [&](const std::string& n, const TForm* form) {
      ini.WriteInteger(win, n + "Left", form->Left());
      ini.WriteInteger(win, n + "Top", form->Top());
      ini.WriteInteger(win, n + "Width", form->width());
      ini.WriteInteger(win, n + "Height", form->height());
    };
    for (const auto& w : windows) writeBounds(w.name, w.form);
    // Only a run with devices has the devices window: a file of a run
    // without them keeps exactly the keys it always had.
    if (devicesWindow) writeBounds("Devices", devicesWindow);

    ini.WriteInteger("Times", "StartHr", bHrStrt);
    ini.WriteInteger("Times", "LastHr", bHrLast);

    for (int n = 0; n <= KParamIndexMax; ++n) {
      const std::string num = std::to_string(n);
      ini.WriteInteger("PointPlotting", "Offset " + num, wPltOffset[n]);
      // nearbyint rounds halves to the even neighbour.
      ini.WriteInteger("PointPlotting", "ScaleFactorx1000 " + num,
                       static_cast<int32_t>(std::nearbyint(rPltScale[n] * 1000)));
      ini.WriteInteger("OtherParamSettings", "DataTypeCode " + num, bPDataTypeCode[n]);
    }
    ini.UpdateFile();
    dfIniFile.reset();
  } catch (const std::exception& e) {
    dfIniFile.reset();
    // The run ends all the same; the user learns the settings were not kept.
    tell("The settings could not be saved to \"" + path + "\". " + e.what());
  }
}

}  // namespace tavlo
