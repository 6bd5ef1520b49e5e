// The settings file: read once at start, written back at close.
#include <cmath>

#include "app/tavlo_graph_u1.h"
#include "app/tavlo_readings_u1.h"
#include "app/tavlou1.h"
#include "decode/Support_SRS.h"
#include "platform/ErrorReport.h"
#include "platform/Errors.h"
#include "platform/MessageBox.h"
#include "platform/Convert.h"
#include "platform/Paths.h"
#include "publish/PublishServer.h"

namespace tavlo {

namespace {
// The text ends in an open "number " because ReadSettings appends the index of the parameter whose
// colour failed.
inline constexpr const char* KColorMessage =
    "Error in ini file param colors specification. Probably not 6 characters, or non-hex. "
    "A valid value would be, say, 12FF89. Faulty spec was for param number ";

// A value outside the field it lands in counts as unreadable: its default.
int32_t ReadInRange(const TIniFile& ini, const char* section, const std::string& key, int32_t def,
                    int32_t lo, int32_t hi) {
  const int32_t v = ini.ReadInteger(section, key, def);
  // An outlier falls back to the default instead of being clamped to the nearer bound: StartHr=300
  // gives 8, not 255. The default itself is not checked, so callers must pass one that lies within
  // lo..hi.
  return v < lo || v > hi ? def : v;
}
}  // namespace

// FormCreate calls this while the main window is still being constructed, before the readings and
// graph windows exist. Their bounds are therefore only stored here, and FormActivate applies them
// later.
void TTavloF1::ReadSettings() {
  const std::string path = SettingsPath();
  // WriteSettings looks at this flag at close to decide whether it may touch the file.
  boSettingsUnreadable = false;
  try {
    dfIniFile = std::make_unique<TIniFile>(path);
  } catch (const EInOutError& e) {
    // The run goes on with the defaults. The file is not written back at
    // close: the defaults would overwrite whatever the user keeps there.
    ReportError(e.what());
    boSettingsUnreadable = true;
    // An object is needed on this path too, since the reads below dereference dfIniFile.
    dfIniFile = std::make_unique<TIniFile>(std::string());
  }
  const TIniFile& ini = *dfIniFile;
  const char* main = "MainElements";
  eLoadFromIPAddr->SetText(ini.ReadString(main, "IPAddr", "127.0.0.1:8080"));
  eLoadFromPageName->SetText(ini.ReadString(main, "Page", "index.htm"));
  eSaveTo->SetText(ini.ReadString(main, "SaveTo", "C:/tmp"));
  eExten->SetText(ini.ReadString(main, "Extension", ".jpg"));
  eCodeDataInSrc->SetText(ini.ReadString(main, "CodeForTypeOfDataSource", "1"));
  // Kept as text because FormCreate converts it afterwards; a result of 0 there brings a message
  // and the value 3.
  sHowOftenCrude = ini.ReadString(main, "HowOftenCrudeControl", "3");
  eHowOften->SetText(sHowOftenCrude);
  // The file counts lines from 1 and the field from 0, so the default 5 is stored as 4. The lower
  // bound of 1 keeps the subtraction from wrapping below zero in the uint8_t.
  bWhereFmtCodeIsInPageWatched = static_cast<uint8_t>(ReadInRange(ini, main, "WhereFmtCodeLineIs", 5, 1, 255) - 1);

  // The range is checked on the full integer before the cast; a bare cast would turn 300 into 44.
  bHrStrt = static_cast<uint8_t>(ReadInRange(ini, "Times", "StartHr", 8, 0, 255));
  eTimeFrmHr->SetText(std::to_string(bHrStrt));
  bHrLast = static_cast<uint8_t>(ReadInRange(ini, "Times", "LastHr", 18, 0, 255));
  eTimeToHr->SetText(std::to_string(bHrLast));

  const char* win = "WindowPosnAndSize";
  // Applied together: where a window may go depends on its size.
  const int32_t mainLeft = ini.ReadInteger(win, "MainLeft", 10);
  const int32_t mainTop = ini.ReadInteger(win, "MainTop", 10);
  const int32_t mainWidth = ini.ReadInteger(win, "MainWidth", 400);
  const int32_t mainHeight = ini.ReadInteger(win, "MainHeight", 300);
  SetBounds(mainLeft, mainTop, mainWidth, mainHeight);
  iWPsReL = ini.ReadInteger(win, "ReadingsLeft", 660);
  iWPsReT = ini.ReadInteger(win, "ReadingsTop", 150);
  iWPsReW = ini.ReadInteger(win, "ReadingsWidth", 320);
  iWPsReH = ini.ReadInteger(win, "ReadingsHeight", 240);
  iWPsGrL = ini.ReadInteger(win, "GraphLeft", 216);
  iWPsGrT = ini.ReadInteger(win, "GraphTop", 400);
  iWPsGrW = ini.ReadInteger(win, "GraphWidth", 750);
  iWPsGrH = ini.ReadInteger(win, "GraphHeight", 248);

  for (int n = 0; n <= KParamIndexMax; ++n) {
    const std::string num = std::to_string(n);
    wPltOffset[n] = static_cast<uint16_t>(ReadInRange(ini, "PointPlotting", "Offset " + num, 0, 0, 65535));
    // The file holds whole thousandths: 1500 becomes 1.5, and the default 1000 leaves a scale of
    // 1. Dividing by 1000.0 keeps the fraction.
    rPltScale[n] = ini.ReadInteger("PointPlotting", "ScaleFactorx1000 " + num, 1000) / 1000.0;
    bPDataTypeCode[n] = static_cast<uint8_t>(ReadInRange(ini, "OtherParamSettings", "DataTypeCode " + num, 1, 0, 255));
    // Starts at zero for each parameter, so one bad colour is reported once and does not mark
    // those after it.
    uint8_t bErr = 0;
    ClSixHexCharsRGBToTColor(bErr, ini.ReadString("Colors", "PColor " + num, "808080"), clPColor[n]);
    if (bErr != 0) Sm(KColorMessage + num);
  }
  ReadPublishSettings(ini);
  bFmtCode[0] = 255;
  // The reference ini dies with this object, so every read has to come before it.
  dfIniFile.reset();
}

// The [Publish] section is read only: like [Colors], a file the program
// writes back keeps it exactly as the user wrote it. A bad value leaves
// publishing off for the run.
void TTavloF1::ReadPublishSettings(const TIniFile& ini) {
  // The off state is set first, so either early return below leaves the port at 0.
  wPublishPort = 0;
  sPublishBind = "127.0.0.1";
  // Read as text so that a malformed entry can be quoted back to the user, and parsed into 32 bits
  // so that 70000 is rejected instead of wrapping to 4464.
  const std::string port = ini.ReadString("Publish", "Port", "0");
  int32_t portL = 0;
  if (!TryStrToInt(port, portL) || portL < 0 || portL > 65535) {
    Sm("Error in ini file [Publish] Port: \"" + port +
       "\" is not a port number 0..65535 (0 for no publishing). Publishing is off.");
    return;
  }
  // This check also runs when the port is 0, so a bad address is reported even with publishing
  // off.
  const std::string bind = ini.ReadString("Publish", "Bind", sPublishBind);
  if (!IsListenAddress(bind)) {
    Sm("Error in ini file [Publish] Bind: \"" + bind +
       "\" is not an IP address such as 127.0.0.1 (this computer only) or 0.0.0.0 (every network). "
       "Publishing is off.");
    return;
  }
  // Both fields change only after both checks have passed, so a bad port never leaves a new
  // address behind.
  sPublishBind = bind;
  wPublishPort = static_cast<uint16_t>(portL);
}

// FormClose calls this once the data log has been dealt with. Failures derived from std::exception
// end in a message here, so they do not stop the close.
void TTavloF1::WriteSettings() {
  const std::string path = SettingsPath();
  if (boSettingsUnreadable) {
    ShowMessage("The settings were not saved: \"" + path + "\" could not be read at start, so it was left as it is.");
    return;
  }
  try {
    dfIniFile = std::make_unique<TIniFile>(path);
    TIniFile& ini = *dfIniFile;
    const char* main = "MainElements";
    // The texts come from the edit boxes, so what the user typed during the run is what is kept.
    ini.WriteString(main, "IPAddr", eLoadFromIPAddr->Text());
    ini.WriteString(main, "Page", eLoadFromPageName->Text());
    ini.WriteString(main, "SaveTo", eSaveTo->Text());
    ini.WriteString(main, "Extension", eExten->Text());
    ini.WriteString(main, "CodeForTypeOfDataSource", eCodeDataInSrc->Text());
    ini.WriteString(main, "HowOftenCrudeControl", eHowOften->Text());
    // Undoes the shift made in ReadSettings: 4 goes back as 5. The sum is an int, so 254 becomes
    // 255 without wrapping.
    ini.WriteInteger(main, "WhereFmtCodeLineIs", bWhereFmtCodeIsInPageWatched + 1);

    const char* win = "WindowPosnAndSize";
    const struct {
      const char* name;
      TForm* form;
    } windows[] = {{"Main", this}, {"Readings", Tavlo_readings_f1}, {"Graph", Tavlo_graph_f1}};
    // Each prefix joins a suffix to form a key ReadSettings knows, such as "ReadingsLeft". The
    // numbers come from the live windows, not the iWPs fields, so all three forms must still
    // exist.
    for (const auto& w : windows) {
      const std::string n = w.name;
      ini.WriteInteger(win, n + "Left", w.form->Left());
      ini.WriteInteger(win, n + "Top", w.form->Top());
      ini.WriteInteger(win, n + "Width", w.form->width());
      ini.WriteInteger(win, n + "Height", w.form->height());
    }

    ini.WriteInteger("Times", "StartHr", bHrStrt);
    ini.WriteInteger("Times", "LastHr", bHrLast);

    // The scale is rounded because its product can land just under a whole number, and a plain
    // cast would then lose a thousandth.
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
    // Released on failure as well, and before the message is shown.
    dfIniFile.reset();
    // The run ends all the same; the user learns the settings were not kept.
    ShowMessage("The settings could not be saved to \"" + path + "\". " + e.what());
  }
}

}  // namespace tavlo
