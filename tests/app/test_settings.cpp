// The settings file: what each key does to the run, what a bad or
// out-of-range value turns into, and what is written back at close.
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>

#include "platform/TestSeams.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "platform/MessageBox.h"
#include "poll/PollFixture.h"
#include "support/AppFixture.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

// Stands in front of the settings texts in the boxes. TSettings::messages and the error log hold
// the same texts without it, so tests that look there cut it off first. It must stay above
// kHowOftenMessage, which is built from it when the program starts.
const std::string kPrefix = "debug- 08 Sep 18: ";
// One text serves every way the value can be unusable: letters, nothing, 0, a negative number or
// one above 65535. The rows below therefore share it.
const std::string kHowOftenMessage =
    kPrefix +
    "Invalid value (non integer) value found in ini file for the \"HowOften\"(Crude) edit box. Replacing with 3. "
    "Feel free to change again. If you will enter an integer. Err16a13d";
// n is the number in the "PColor n" key. The faulty text is not part of the message, so "ff00" and
// "GG0000" under PColor 1 give the same one.
std::string ColorMessage(int n) {
  return kPrefix +
         "Error in ini file param colors specification. Probably not 6 characters, or non-hex. A valid value "
         "would be, say, 12FF89. Faulty spec was for param number " +
         std::to_string(n);
}

// One line of the settings file and the three things expected of it: the state after the start,
// the text after the close and the boxes between.
struct SettingCase {
  const char* section;
  const char* key;
  const char* value;
  // Runs after Start and before CloseMain, while the forms exist. It may change the form, but a
  // change to something the close saves would show up in writtenBack.
  std::function<void(TTavloF1&)> check;
  const char* writtenBack;       // the key's text in the file after the run
  std::vector<std::string> boxes;  // the messages at start, in order
};

// GoogleTest prints a parameter through this operator, so a failing row names its section, key and
// value instead of showing the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const SettingCase& c) {
  return os << "[" << c.section << "] " << c.key << "=" << c.value;
}

// For values that are taken as they are and for those replaced by a default without a word.
const std::vector<std::string> kNoBox;

// A bad value is replaced in one of two ways: HowOftenCrudeControl and the colours also bring a
// box, the other keys fall back silently. The checks name the form globals inside their bodies, so
// these are looked up when a test runs and not when the table is built.
std::vector<SettingCase> Cases() {
  // The number in use, the text on show and the text remembered for the edit box have to agree
  // after the fallback.
  const auto howOftenFallsBackTo3 = [](TTavloF1& f) {
    EXPECT_EQ(f.wHowOftenCrude, 3);
    EXPECT_EQ(f.eHowOften->Text(), "3");
    EXPECT_EQ(f.sWhatWasInEditBoxOnEntry, "3");
  };
  // Makes the check for a colour that fell back to grey. The inner lambda copies n, because it
  // runs long after this call has returned.
  const auto grey = [](int n) {
    return [n](TTavloF1& f) {
      EXPECT_EQ(f.clPColor[n], 0x808080u);
      // The array holds labels for params 0 to 3, so the PColor 7 row checks the colour alone;
      // legend[7] would read past the end.
      if (n <= 3) {
        TLabel* legend[] = {Tavlo_graph_f1->laColor0, Tavlo_graph_f1->laColor1, Tavlo_graph_f1->laColor2,
                            Tavlo_graph_f1->laColor3};
        EXPECT_EQ(legend[n]->FontColor(), 0x808080u);
        EXPECT_EQ(legend[n]->Caption(), "Param " + std::to_string(n));
      }
    };
  };
  // A row's file holds its one key and nothing else, so the rest of that run works on defaults.
  return {
      {"MainElements", "IPAddr", "192.168.1.50", [](TTavloF1& f) { EXPECT_EQ(f.eLoadFromIPAddr->Text(), "192.168.1.50"); },
       "192.168.1.50", kNoBox},
      {"MainElements", "Page", "", [](TTavloF1& f) { EXPECT_EQ(f.eLoadFromPageName->Text(), ""); }, "", kNoBox},
      {"MainElements", "WhereFmtCodeLineIs", "7", [](TTavloF1& f) { EXPECT_EQ(f.bWhereFmtCodeIsInPageWatched, 6); },
       "7", kNoBox},
      {"MainElements", "WhereFmtCodeLineIs", "255",
       [](TTavloF1& f) { EXPECT_EQ(f.bWhereFmtCodeIsInPageWatched, 254); }, "255", kNoBox},
      // Outside 1..255 a value is treated like an unreadable one: the default.
      {"MainElements", "WhereFmtCodeLineIs", "0", [](TTavloF1& f) { EXPECT_EQ(f.bWhereFmtCodeIsInPageWatched, 4); },
       "5", kNoBox},
      {"MainElements", "WhereFmtCodeLineIs", "256",
       [](TTavloF1& f) { EXPECT_EQ(f.bWhereFmtCodeIsInPageWatched, 4); }, "5", kNoBox},
      {"MainElements", "WhereFmtCodeLineIs", "five",
       [](TTavloF1& f) { EXPECT_EQ(f.bWhereFmtCodeIsInPageWatched, 4); }, "5", kNoBox},
      {"MainElements", "HowOftenCrudeControl", "12",
       [](TTavloF1& f) {
         EXPECT_EQ(f.wHowOftenCrude, 12);
         EXPECT_EQ(f.eHowOften->Text(), "12");
         // The two counts tell 12 from the default 3: 24 is a multiple of both, 15 of 3 but not of
         // 12.
         f.liCycles = 24;
         EXPECT_TRUE(f.BoShouldTryToAccessDataServer());
         f.liCycles = 15;
         EXPECT_FALSE(f.BoShouldTryToAccessDataServer());
       },
       "12", kNoBox},
      // Blanks around a hand-written value are not part of it.
      {"MainElements", "HowOftenCrudeControl", " 12 ", [](TTavloF1& f) { EXPECT_EQ(f.wHowOftenCrude, 12); }, "12",
       kNoBox},
      {"MainElements", "HowOftenCrudeControl", "65535", [](TTavloF1& f) { EXPECT_EQ(f.wHowOftenCrude, 65535); },
       "65535", kNoBox},
      {"MainElements", "HowOftenCrudeControl", "abc", howOftenFallsBackTo3, "3", {kHowOftenMessage}},
      {"MainElements", "HowOftenCrudeControl", "", howOftenFallsBackTo3, "3", {kHowOftenMessage}},
      {"MainElements", "HowOftenCrudeControl", "0", howOftenFallsBackTo3, "3", {kHowOftenMessage}},
      {"MainElements", "HowOftenCrudeControl", "70000", howOftenFallsBackTo3, "3", {kHowOftenMessage}},
      {"MainElements", "HowOftenCrudeControl", "-6", howOftenFallsBackTo3, "3", {kHowOftenMessage}},
      {"Times", "StartHr", "23",
       [](TTavloF1& f) {
         EXPECT_EQ(f.bHrStrt, 23);
         EXPECT_EQ(f.eTimeFrmHr->Text(), "23");
       },
       "23", kNoBox},
      {"Times", "StartHr", "256",
       [](TTavloF1& f) {
         // 256 is one more than a byte holds. The default 8 shows that it was refused; cut to a
         // byte it would have become 0.
         EXPECT_EQ(f.bHrStrt, 8);
         EXPECT_EQ(f.eTimeFrmHr->Text(), "8");
       },
       "8", kNoBox},
      {"Times", "LastHr", "-1",
       [](TTavloF1& f) {
         // A negative hour gives the default too; cut to a byte, -1 would have become 255.
         EXPECT_EQ(f.bHrLast, 18);
         EXPECT_EQ(f.eTimeToHr->Text(), "18");
       },
       "18", kNoBox},
      {"PointPlotting", "Offset 2", "65535", [](TTavloF1& f) { EXPECT_EQ(f.wPltOffset[2], 65535); }, "65535", kNoBox},
      {"PointPlotting", "Offset 2", "65536", [](TTavloF1& f) { EXPECT_EQ(f.wPltOffset[2], 0); }, "0", kNoBox},
      {"PointPlotting", "Offset 2", "-1", [](TTavloF1& f) { EXPECT_EQ(f.wPltOffset[2], 0); }, "0", kNoBox},
      {"PointPlotting", "ScaleFactorx1000 2", "1500", [](TTavloF1& f) { EXPECT_EQ(f.rPltScale[2], 1.5); }, "1500",
       kNoBox},
      {"PointPlotting", "ScaleFactorx1000 2", "abc", [](TTavloF1& f) { EXPECT_EQ(f.rPltScale[2], 1.0); }, "1000",
       kNoBox},
      {"PointPlotting", "ScaleFactorx1000 2", "-250", [](TTavloF1& f) { EXPECT_EQ(f.rPltScale[2], -0.25); }, "-250",
       kNoBox},
      {"OtherParamSettings", "DataTypeCode 5", "0", [](TTavloF1& f) { EXPECT_EQ(f.bPDataTypeCode[5], 0); }, "0",
       kNoBox},
      {"OtherParamSettings", "DataTypeCode 5", "256", [](TTavloF1& f) { EXPECT_EQ(f.bPDataTypeCode[5], 1); }, "1",
       kNoBox},
      {"Colors", "PColor 1", "FF0000",
       [](TTavloF1& f) {
         // The file writes red, green, blue from left to right, while the number holds red in its
         // lowest byte: FF0000 in the file is 0x0000FF here.
         EXPECT_EQ(f.clPColor[1], 0x0000FFu);
         EXPECT_EQ(Tavlo_graph_f1->laColor1->FontColor(), 0x0000FFu);
       },
       "FF0000", kNoBox},
      // The Colors section is only read: a faulty text stays in the file.
      {"Colors", "PColor 1", "ff00", grey(1), "ff00", {ColorMessage(1)}},
      {"Colors", "PColor 1", "GG0000", grey(1), "GG0000", {ColorMessage(1)}},
      {"Colors", "PColor 3", "12FF8", grey(3), "12FF8", {ColorMessage(3)}},
      {"Colors", "PColor 7", "", grey(7), "", {ColorMessage(7)}},
      {"WindowPosnAndSize", "ReadingsWidth", "500", [](TTavloF1&) { EXPECT_EQ(Tavlo_readings_f1->width(), 500); },
       "500", kNoBox},
  };
}

}  // namespace

class SettingsKey : public AppFixture, public ::testing::WithParamInterface<SettingCase> {};

// A full run for one row. The boxes are compared before the close, so a message that came at the
// close could not be taken for one from the start.
TEST_P(SettingsKey, ReadAtStartAndWrittenBackAtClose) {
  const SettingCase& c = GetParam();
  WriteSettings(std::string("[") + c.section + "]\r\n" + c.key + "=" + c.value + "\r\n");
  Start();
  // Comparing whole lists also catches an extra message or a wrong order.
  EXPECT_EQ(boxes, c.boxes);
  c.check(F());
  CloseMain();
  // The odd default tells a key that is missing from one written with an empty value, which the
  // Page and PColor 7 rows expect.
  EXPECT_EQ(TIniFile(ExeFile(KIniFileName)).ReadString(c.section, c.key, "<missing>"), c.writtenBack);
}

INSTANTIATE_TEST_SUITE_P(Keys, SettingsKey, ::testing::ValuesIn(Cases()));

using Settings = AppFixture;

// Checks the defaults twice: as the form holds them, then as the exact bytes of the new file.
TEST_F(Settings, NoFileGivesDefaultsAndTheRunWritesEveryKey) {
  Start();
  EXPECT_TRUE(boxes.empty());
  TTavloF1& f = F();
  EXPECT_EQ(f.eLoadFromIPAddr->Text(), "127.0.0.1:8080");
  EXPECT_EQ(f.wHowOftenCrude, 3);
  // The form counts lines from 0 and the file from 1, so this 4 is written as WhereFmtCodeLineIs=5
  // below. The rows above show the same step: 7 becomes 6, and 255 becomes 254.
  EXPECT_EQ(f.bWhereFmtCodeIsInPageWatched, 4);
  for (int n = 0; n <= KParamIndexMax; ++n) {
    EXPECT_EQ(f.wPltOffset[n], 0) << n;
    EXPECT_EQ(f.rPltScale[n], 1.0) << n;
    EXPECT_EQ(f.bPDataTypeCode[n], 1) << n;
    EXPECT_EQ(f.clPColor[n], 0x808080u) << n;
  }
  CloseMain();

  // Compared byte for byte, so the order of sections and keys, the CRLF ends and the blank line
  // between sections all count. There is no [Colors] section, since a run reads colours but does
  // not write them.
  std::string expected =
      "[MainElements]\r\nIPAddr=127.0.0.1:8080\r\nPage=index.htm\r\nSaveTo=C:/tmp\r\nExtension=.jpg\r\n"
      "CodeForTypeOfDataSource=1\r\nHowOftenCrudeControl=3\r\nWhereFmtCodeLineIs=5\r\n\r\n"
      "[WindowPosnAndSize]\r\nMainLeft=10\r\nMainTop=10\r\nMainWidth=400\r\nMainHeight=300\r\n"
      "ReadingsLeft=660\r\nReadingsTop=150\r\nReadingsWidth=320\r\nReadingsHeight=240\r\n"
      "GraphLeft=216\r\nGraphTop=400\r\nGraphWidth=750\r\nGraphHeight=248\r\n\r\n"
      "[Times]\r\nStartHr=8\r\nLastHr=18\r\n\r\n[PointPlotting]\r\n";
  // The scale is stored in thousandths: 1.0 is written as 1000, as 1500 is read as 1.5 in the rows
  // above.
  for (int n = 0; n <= 7; ++n)
    expected += "Offset " + std::to_string(n) + "=0\r\nScaleFactorx1000 " + std::to_string(n) + "=1000\r\n";
  expected += "\r\n[OtherParamSettings]\r\n";
  for (int n = 0; n <= 7; ++n) expected += "DataTypeCode " + std::to_string(n) + "=1\r\n";
  EXPECT_EQ(Read(ExeFile(KIniFileName)), expected);
}

// Three runs over one file, each starting from what the last one wrote, so a key or section added
// twice would show. PColor 1 is faulty and stays so, which is why its message comes back in each
// run.
TEST_F(Settings, HandWrittenColorsAndOwnOrderSurviveRuns) {
  const std::string colors =
      "[Colors]\r\n; channel colours, by hand\r\nPColor 0=00FF00\r\nPColor 1=ff00\r\nPColor 9=ABCDEF\r\n";
  WriteSettings("[Times]\r\nLastHr=20\r\nStartHr=7\r\n\r\n" + colors + "\r\n[MainElements]\r\nPage=a.htm\r\n");
  for (int run = 0; run < 3; ++run) {
    // The comparison below expects this run's box alone, without those of earlier passes.
    boxes.clear();
    Start();
    EXPECT_EQ(F().clPColor[0], 0x00FF00u);
    EXPECT_EQ(boxes, std::vector<std::string>{ColorMessage(1)});
    EXPECT_EQ(F().bHrStrt, 7);
    CloseMain();
    // The next pass starts with new forms and has to take its values from the file.
    DestroyTavloForms();
    const std::string file = Read(ExeFile(KIniFileName));
    // The file keeps its own order; keys the run adds go to the end of their
    // sections, new sections after the old ones.
    EXPECT_EQ(file.rfind("[Times]\r\nLastHr=20\r\nStartHr=7\r\n\r\n" + colors + "\r\n[MainElements]\r\nPage=a.htm\r\n"
                         "IPAddr=127.0.0.1:8080\r\nSaveTo=",
                         0),
              0u)
        << file;
    // The hand-written colours stand before [MainElements], so a PColor found after it would be
    // one the run had added.
    EXPECT_EQ(file.find("PColor", file.find("[MainElements]")), std::string::npos);
  }
}

// Text put into the edit boxes during a run is what the close saves, with no other step between.
TEST_F(Settings, EditedHostAndPageAreWrittenBackAtClose) {
  Start();
  F().eLoadFromIPAddr->SetText("10.0.0.9:81");
  F().eLoadFromPageName->SetText("other.htm");
  CloseMain();
  TIniFile ini(ExeFile(KIniFileName));
  EXPECT_EQ(ini.ReadString("MainElements", "IPAddr", ""), "10.0.0.9:81");
  EXPECT_EQ(ini.ReadString("MainElements", "Page", ""), "other.htm");
}

// The file lists HowOften, then colour 5, then colour 1, but the boxes come as colour 1, colour 5,
// HowOften. The order is that of the reading, not of the file.
TEST_F(Settings, MessagesComeInReadingOrderBeforeAnyWindowShows) {
  WriteSettings(
      "[MainElements]\r\nHowOftenCrudeControl=x\r\n[Colors]\r\nPColor 5=12345\r\nPColor 1=zz\r\nPColor 6=123456\r\n");
  int visibleWindowsDuringBoxes = 0;
  onBox = [&](const std::string&) {
    // A visible window adds 1 at the moment a box comes, so a sum of 0 means that none was up at
    // any of the boxes.
    for (QWidget* w : QApplication::topLevelWidgets()) visibleWindowsDuringBoxes += w->isVisible();
  };
  Create();
  EXPECT_EQ(boxes, (std::vector<std::string>{ColorMessage(1), ColorMessage(5), kHowOftenMessage}));
  EXPECT_EQ(visibleWindowsDuringBoxes, 0);
  // Colour 6 is valid and is read despite the faulty ones: 123456 becomes 0x563412, with the first
  // pair in the lowest byte.
  EXPECT_EQ(F().clPColor[6], 0x563412u);
}

TEST_F(Settings, FileThatCannotBeWrittenIsReportedAndTheRunStillEnds) {
  // A folder where the file should be: the new file cannot replace it.
  ASSERT_TRUE(QDir().mkdir(QString::fromStdString(ExeFile(KIniFileName))));
  Start();
  // Shown first, so that being hidden later proves that the close went through.
  F().show();
  CloseMain();
  // One box for the whole run: the start says nothing about the folder, and the failed save is
  // told once.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("The settings could not be saved"), std::string::npos) << boxes[0];
  EXPECT_NE(boxes[0].find(ExeFile(KIniFileName)), std::string::npos) << boxes[0];
  // The system's own text for EISDIR, so the user sees the reason and not just that the save
  // failed.
  EXPECT_NE(boxes[0].find("Is a directory"), std::string::npos) << boxes[0];
  EXPECT_FALSE(F().isVisible());
  EXPECT_TRUE(F().Closing());
  // The harvest pane went to the data log before the settings were tried.
  EXPECT_EQ(F().meDataHarvest->Count(), 0);
  // An empty pane could also mean lost lines; the column heading in the data log shows that they
  // were moved there.
  EXPECT_NE(Read(WorkFile("DtLgTavlo.txt")).find("Date/time stamp, Channel, Datum, liCycles\r\n"), std::string::npos);
}

TEST_F(Settings, FileThatCannotBeReadGivesDefaultsAndIsLeftAlone) {
  // Reading this file fails with an I/O error (also for root).
  const QString link = QString::fromStdString(ExeFile(KIniFileName));
  // Reading at offset 0 asks for an address that is not mapped, which fails with EIO for any user.
  // Taking away the read permission would not do, since root can read such a file anyway.
  ASSERT_TRUE(QFile::link("/proc/self/mem", link));
  Start();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find(ExeFile(KIniFileName)), std::string::npos) << boxes[0];
  EXPECT_NE(boxes[0].find("Input/output error"), std::string::npos) << boxes[0];
  EXPECT_EQ(F().wHowOftenCrude, 3);
  EXPECT_EQ(F().eLoadFromIPAddr->Text(), "127.0.0.1:8080");
  // A settings file that cannot be read does not keep the polling from starting.
  EXPECT_TRUE(F().Timer1->Enabled());
  F().show();
  CloseMain();
  EXPECT_FALSE(F().isVisible());
  // The second box belongs to the close. Its text says "were not saved", unlike the "could not be
  // saved" of a failed write: defaults must not replace values that the run never managed to read.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_NE(boxes[1].find("The settings were not saved"), std::string::npos) << boxes[1];
  // A save that puts a new file in place would have replaced the link itself, so an unchanged
  // target shows that nothing was written.
  EXPECT_EQ(QFileInfo(link).symLinkTarget(), "/proc/self/mem");
  EXPECT_NE(Read(WorkFile("DtLgTavlo.txt")).find("Date/time stamp, Channel, Datum, liCycles\r\n"), std::string::npos);
}

// Window bounds no screen can show are brought onto the screen before they
// are applied, and what is written back at close is what was applied.
TEST_F(Settings, WindowBoundsAreFittedToTheScreenAndWrittenBackAsApplied) {
  // The expected rectangles are worked out from the real screen, so the test does not depend on
  // one screen size.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  const int W = screen.width(), H = screen.height();
  // Sizes are capped at the screen's and kept at or above the smallest form size. Positions leave
  // 100 pixels in reach: with a width of 400, a left of -5000 becomes -300, and one beyond the
  // right edge becomes W - 100. The top never goes above 0, or the title bar could not be grabbed.
  const struct {
    const char* name;
    int32_t left, top, width, height;
    QRect applied;
  } cases[] = {
      {"as given when it fits", 10, 20, 400, 300, QRect(10, 20, 400, 300)},
      {"larger than any screen", INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX, QRect(W - 100, H - 100, W, H)},
      {"below the smallest size", INT32_MIN, INT32_MIN, -5, 0, QRect(0, 0, KFormMinWidth, KFormMinHeight)},
      {"far left: a corner stays", -5000, 10, 400, 300, QRect(-300, 10, 400, 300)},
      {"above the top: the title stays", 10, -40, 400, 300, QRect(10, 0, 400, 300)},
      {"beyond the bottom right", W + 500, H + 500, 400, 300, QRect(W - 100, H - 100, 400, 300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ini = "[WindowPosnAndSize]\r\n";
    // Both windows get the same bounds, so one expected rectangle serves for both.
    for (const char* w : {"Main", "Graph"})
      ini += std::string(w) + "Left=" + std::to_string(c.left) + "\r\n" + w + "Top=" + std::to_string(c.top) +
             "\r\n" + w + "Width=" + std::to_string(c.width) + "\r\n" + w + "Height=" + std::to_string(c.height) +
             "\r\n";
    WriteSettings(ini);
    Start();
    EXPECT_EQ(F().geometry(), c.applied);
    EXPECT_EQ(QRect(G().pos(), G().size()), c.applied);
    CloseMain();
    DestroyTavloForms();
    const TIniFile back(ExeFile(KIniFileName));
    for (const char* w : {"Main", "Graph"}) {
      const std::string s = "WindowPosnAndSize", n = w;
      // A missing key reads as -1, which no row expects, so a bound that was not written back
      // fails here.
      EXPECT_EQ(QRect(back.ReadInteger(s, n + "Left", -1), back.ReadInteger(s, n + "Top", -1),
                      back.ReadInteger(s, n + "Width", -1), back.ReadInteger(s, n + "Height", -1)),
                c.applied)
          << w;
    }
  }
}

// However the editor saved the file, the user's values are read, and the file
// is written back in its own way with no second section of defaults.
TEST_F(Settings, TheUsersValuesSurviveHowTheFileWasSaved) {
  const std::string text = "[MainElements]\r\nIPAddr=10.1.2.3:81\r\nPage=p.htm\r\n[Times]\r\nStartHr=9\r\n";
  std::string utf16;
  // For ASCII text, little-endian UTF-16 is each byte followed by a zero byte. The braces matter:
  // they make a string of two characters, while parentheses would take c as a count of zero bytes.
  for (char c : text) utf16 += std::string{c, '\0'};
  std::string crOnly = text;
  // Each pass removes the LF after one CR, so the search moves on to the next pair and ends when
  // none is left.
  for (size_t at; (at = crOnly.find("\r\n")) != std::string::npos;) crOnly.erase(at + 1, 1);
  const struct {
    const char* name;
    std::string bytes, mark;
  } cases[] = {
      {"UTF-8 with a byte order mark", "\xef\xbb\xbf" + text, "\xef\xbb\xbf"},
      {"UTF-16 with a byte order mark", "\xff\xfe" + utf16, "\xff\xfe"},
      {"CR alone ends each line", crOnly, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.bytes);
    Start();
    EXPECT_EQ(F().eLoadFromIPAddr->Text(), "10.1.2.3:81");
    EXPECT_EQ(F().eLoadFromPageName->Text(), "p.htm");
    EXPECT_EQ(F().bHrStrt, 9);
    CloseMain();
    DestroyTavloForms();
    const std::string file = Read(ExeFile(KIniFileName));
    EXPECT_EQ(file.rfind(c.mark, 0), 0u);
    const TIniFile back(ExeFile(KIniFileName));
    // The exact list is the real test. If the mark were taken as part of the first line, or the
    // CR-only file as one long line, the user's sections would not be recognised and a second set
    // would be added after them.
    EXPECT_EQ(back.ReadSections(),
              (std::vector<std::string>{"MainElements", "Times", "WindowPosnAndSize", "PointPlotting",
                                        "OtherParamSettings"}));
    EXPECT_EQ(back.ReadString("MainElements", "IPAddr", ""), "10.1.2.3:81");
    EXPECT_EQ(back.ReadInteger("Times", "StartHr", -1), 9);
  }
}

TEST_F(Settings, ALongPageNameIsKeptWhole) {
  // 40,004 characters, more than the 32,767 a QLineEdit accepts by default. A text cut short in
  // the edit box would also be saved short at the close.
  const std::string page = std::string(40000, 'p') + ".htm";
  WriteSettings("[MainElements]\r\nPage=" + page + "\r\n");
  Start();
  EXPECT_EQ(F().eLoadFromPageName->Text(), page);
  CloseMain();
  EXPECT_EQ(TIniFile(ExeFile(KIniFileName)).ReadString("MainElements", "Page", ""), page);
}

// The settings as a value, read without a window: each problem is a message
// in the order the file is read, and every other value still comes through.
TEST(SettingsValue, ProblemsBecomeMessagesAndTheRestIsRead) {
  TempDir dir;
  WriteFileAtomically(dir.file("s.txt"),
                      "[MainElements]\r\nIPAddr=10.1.2.3:81\r\nHowOftenCrudeControl=abc\r\n"
                      "[Colors]\r\nPColor 3=12345G\r\nPColor 4=0000FF\r\n"
                      "[Publish]\r\nPort=70000\r\n");
  const TSettings s = ReadSettingsFrom(TIniFile(dir.file("s.txt")));
  EXPECT_EQ(s.ipAddr, "10.1.2.3:81");
  // The value keeps this key as raw text and reports nothing about it. HowOftenFrom turns it into
  // a number, with 0 for unusable, which cannot be mistaken for a valid interval because those
  // start at 1.
  EXPECT_EQ(s.howOftenCrude, "abc");
  EXPECT_EQ(HowOftenFrom(s.howOftenCrude), 0);
  EXPECT_EQ(s.color[3], 0x808080u);
  EXPECT_EQ(s.color[4], 0xFF0000u);
  // 70000 is refused outright; cut to 16 bits it would have become port 4464.
  EXPECT_EQ(s.publishPort, 0);
  // The colour and the port. The bad HowOften is not among them, though it brings a box in a full
  // start.
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[0], ColorMessage(3).substr(std::string("debug- 08 Sep 18: ").size()));
  EXPECT_NE(s.messages[1].find("[Publish] Port: \"70000\""), std::string::npos) << s.messages[1];

  // The whole text has to be a number from 1 to 65535: "3x" gives 0 and not 3, and 65536 gives 0
  // and does not wrap.
  for (const auto& [text, want] : std::vector<std::pair<std::string, int>>{
           {"3", 3}, {"1", 1}, {"65535", 65535}, {"0", 0}, {"-1", 0}, {"65536", 0}, {"", 0}, {"3x", 0}})
    EXPECT_EQ(HowOftenFrom(text), want) << text;
}

// Settings that would once have held the start on a box: the boxes queue
// while the windows come up and the polling starts; the first record is made
// with them still open, and each message is in the error log.
TEST_F(Settings, ProblemsAtStartHoldNothingBack) {
  // A real server on the loopback, so that the cycle below has a page to make its record from.
  TLoopbackServer device(TLoopbackReply(TLoopbackServer::response(200, ValidPage())));
  WriteSettings("[MainElements]\r\nIPAddr=" + device.url("") + "\r\nHowOftenCrudeControl=x\r\n" +
                "[Colors]\r\nPColor 3=nothex\r\n[Publish]\r\nPort=abc\r\n");
  // Leaves the first box open instead of answering it, so the other two messages have to queue
  // behind it.
  onBox = [](const std::string&) { LeaveMessageBoxOpenForTests(); };
  Start();
  EXPECT_TRUE(ModalBoxOpen());
  // The list holds boxes that have been shown. The messages for the port and HowOften are still
  // waiting and are counted on the next line.
  EXPECT_EQ(boxes, (std::vector<std::string>{ColorMessage(3)}));
  EXPECT_EQ(MessageBoxesWaiting(), 2u);
  EXPECT_TRUE(F().Timer1->Enabled());
  // The cycle runs with the box still open, and the record it makes is the last line of the pane.
  Tick();
  EXPECT_EQ(F().meDataHarvest->Lines().back(), "26c14n05,1,-2215,    0");
  const std::string errLog = Read(WorkFile(KErrLogFileName));
  // The developer's prefix is the boxes'; the log has its own time stamp.
  for (const std::string& text : {ColorMessage(3), std::string("[Publish] Port: \"abc\""), kHowOftenMessage})
    EXPECT_NE(errLog.find(text.starts_with(kPrefix) ? text.substr(kPrefix.size()) : text), std::string::npos) << text;
  EXPECT_EQ(errLog.find(kPrefix), std::string::npos);
  // One error for each message, counted although two of the boxes have not been shown yet.
  EXPECT_EQ(F().stats.errors, 3);
  // Each press closes the open box and brings up the next: first the port's, then HowOften's,
  // which makes three shown in all.
  PressOkForTests();
  PressOkForTests();
  EXPECT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[2], kHowOftenMessage);
}
