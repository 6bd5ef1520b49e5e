// Start-up, first and later activations, and the two ways of closing: what
// each leaves behind in the windows, the data log and the settings file.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include "platform/IniFile.h"
#include "support/Activate.h"
#include "support/AppFixture.h"
#include "support/LogTexts.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

const Lines kHeaderInPane = DefaultHeaderInPane();

bool AllWhite(const QImage& im) {
  for (int y = 0; y < im.height(); ++y)
    for (int x = 0; x < im.width(); ++x)
      if ((im.pixel(x, y) & 0xFFFFFF) != 0xFFFFFF) return false;
  return true;
}

}  // namespace

using Lifecycle = AppFixture;

TEST_F(Lifecycle, SmShowsTheVersionPrefixAndNothingElse) {
  Create();
  F().Sm("x");
  F().Sm("");
  EXPECT_EQ(boxes, (std::vector<std::string>{"debug- 08 Sep 18: x", "debug- 08 Sep 18: "}));
}

TEST_F(Lifecycle, FormCreateLeavesTheRunReadyButNotStarted) {
  Create();
  TTavloF1& f = F();
  EXPECT_EQ(f.windowTitle(), "Tavlo- Harvest data from HTTP server. Ver: 08 Sep 18");
  EXPECT_EQ(QCoreApplication::applicationName(), "Tavlo");
  EXPECT_EQ(R().windowTitle(), "Tavlo_readings_f1");
  EXPECT_EQ(G().windowTitle(), "Tavlo_graph_f1");
  EXPECT_FALSE(f.boMainFormActivateExecutedAlready);
  EXPECT_EQ(f.liCycles, 0);
  EXPECT_EQ(f.dtNowish, clock);
  EXPECT_TRUE(f.boNoErrorYet);
  EXPECT_FALSE(f.boDebugMode);
  EXPECT_EQ(f.bParamsInUse, 3);
  EXPECT_EQ(f.iGraphWidth, 700);
  EXPECT_EQ(f.iGraphHeight, 200);
  EXPECT_EQ(f.iGraphWidthM1, 699);
  EXPECT_EQ(f.clGraphBg, 0xFFFFFFu);
  EXPECT_EQ(f.clGraphMnB, 0xFF00FFu);
  EXPECT_EQ(f.clGraphHHB, 0x808080u);
  EXPECT_EQ(f.bFmtCode[0], 255);
  EXPECT_FALSE(f.Timer1->Enabled());
  EXPECT_EQ(f.Timer1->Interval(), 6000);
  EXPECT_FALSE(f.dfIniFile);
  EXPECT_FALSE(f.bitmapGraph);
  EXPECT_EQ(f.laTmp->Caption(), "Welcome");
  EXPECT_EQ(f.laCycles->Caption(), "laCycles");
  // The panes still hold their placeholders until the first activation.
  EXPECT_EQ(f.meDataHarvest->Lines(), std::vector<std::string>{"meDataHarvest"});
  EXPECT_EQ(R().meReadings->Lines(), std::vector<std::string>{"meReadings"});
  EXPECT_EQ(f.pos(), QPoint(10, 10));
  EXPECT_EQ(f.size(), QSize(400, 300));
  EXPECT_FALSE(f.isVisible());
}

TEST_F(Lifecycle, FirstActivationHeadsThePanesPlacesTheWindowsAndStartsTheTimer) {
  WriteSettings("[OtherParamSettings]\r\nDataTypeCode 1=0\r\n");
  Start();
  TTavloF1& f = F();
  std::vector<std::string> header = kHeaderInPane;
  header[6] = "1:  zz";
  EXPECT_EQ(f.meDataHarvest->Lines(), header);
  EXPECT_EQ(f.meLog->Count(), 0);
  EXPECT_EQ(f.meRawFromDevice->Count(), 0);
  EXPECT_EQ(R().meReadings->Lines(), (std::vector<std::string>{"One moment please.",
                                                              "Raw data and format code returned by server...",
                                                              "One moment please..."}));
  EXPECT_EQ(R().pos(), QPoint(660, 150));
  EXPECT_EQ(R().size(), QSize(320, 240));
  EXPECT_EQ(G().pos(), QPoint(216, 400));
  EXPECT_EQ(G().size(), QSize(750, 248));
  ASSERT_TRUE(f.bitmapGraph);
  EXPECT_EQ(G().imGraph->size(), QSize(700, 200));
  EXPECT_EQ(G().imGraph->Picture().size(), QSize(700, 200));
  EXPECT_TRUE(AllWhite(G().imGraph->Picture()));
  EXPECT_TRUE(f.Timer1->Enabled());
  EXPECT_TRUE(f.boMainFormActivateExecutedAlready);
  TLabel* legend[] = {G().laColor0, G().laColor1, G().laColor2, G().laColor3};
  for (int n = 0; n <= 3; ++n) {
    EXPECT_EQ(legend[n]->Caption(), "Param " + std::to_string(n));
    EXPECT_EQ(legend[n]->FontColor(), 0x808080u);
  }
  // The legend title is the graph window's own business.
  EXPECT_EQ(G().laColors->Caption(), "laColors");
  Activate(&G());
  EXPECT_EQ(G().laColors->Caption(), "Parameter color scheme:");
  EXPECT_TRUE(boxes.empty());
}

TEST_F(Lifecycle, LaterActivationsOnlyRecolourTheLegend) {
  Start();
  TTavloF1& f = F();
  f.meDataHarvest->Add("26c14n05,1,-2215,    0");
  R().meReadings->Add("a reading");
  R().SetBounds(5, 6, 300, 200);
  f.clPColor[2] = 0x0000FF;
  Activate(&f);
  Activate(&f);
  EXPECT_EQ(f.meDataHarvest->Count(), static_cast<int>(kHeaderInPane.size()) + 1);
  EXPECT_EQ(R().meReadings->Count(), 4);
  EXPECT_EQ(R().pos(), QPoint(5, 6));
  EXPECT_EQ(G().laColor2->FontColor(), 0x0000FFu);
  EXPECT_EQ(G().laColor2->Caption(), "Param 2");
  EXPECT_TRUE(f.Timer1->Enabled());
}

TEST_F(Lifecycle, ShownWindowsKeepTheirBoundsFromRunToRun) {
  // A window manager's frame (offscreen fakes one) must not make the
  // windows creep a little further on every run.
  WriteSettings(
      "[WindowPosnAndSize]\r\nMainLeft=30\r\nMainTop=40\r\nMainWidth=600\r\nMainHeight=450\r\n"
      "ReadingsLeft=700\r\nReadingsTop=60\r\nReadingsWidth=330\r\nReadingsHeight=260\r\n"
      "GraphLeft=100\r\nGraphTop=500\r\nGraphWidth=760\r\nGraphHeight=250\r\n");
  for (int run = 0; run < 2; ++run) {
    Create();
    R().show();
    G().show();
    F().show();
    F().activateWindow();
    QTRY_VERIFY_WITH_TIMEOUT(F().boMainFormActivateExecutedAlready, 20000);
    EXPECT_EQ(R().size(), QSize(330, 260));
    CloseMain();
    DestroyTavloForms();
    TIniFile ini(ExeFile(KIniFileName));
    const char* keys[] = {"MainLeft", "MainTop", "MainWidth", "MainHeight", "ReadingsLeft", "ReadingsTop",
                          "ReadingsWidth", "ReadingsHeight", "GraphLeft", "GraphTop", "GraphWidth", "GraphHeight"};
    const int want[] = {30, 40, 600, 450, 700, 60, 330, 260, 100, 500, 760, 250};
    for (size_t i = 0; i < std::size(keys); ++i)
      EXPECT_EQ(ini.ReadInteger("WindowPosnAndSize", keys[i], -1), want[i]) << keys[i] << " run " << run;
  }
}

class CloseWays : public AppFixture, public ::testing::WithParamInterface<const char*> {
protected:
  void CloseBy(const std::string& way) {
    if (way == "Quit button")
      F().buQuit->click();
    else
      CloseMain();
  }
};

TEST_P(CloseWays, FlushTheHarvestPaneAndWriteTheSettings) {
  Start();
  F().show();
  F().meDataHarvest->Add("26c14n05,1,-2215,    0");
  F().eLoadFromIPAddr->SetText("example.org");
  CloseBy(GetParam());
  EXPECT_FALSE(F().isVisible());
  EXPECT_EQ(F().meDataHarvest->Count(), 0);
  EXPECT_EQ(Read(WorkFile("DtLgTavlo.txt")), CrLf(KPreamble + DefaultHeaderInFile()) + "26c14n05,1,-2215,    0\r\n");
  EXPECT_EQ(TIniFile(ExeFile(KIniFileName)).ReadString("MainElements", "IPAddr", ""), "example.org");
  EXPECT_TRUE(boxes.empty());
  // The run is over: a further request does not close (or flush) again.
  F().meDataHarvest->Add("late");
  CloseBy(GetParam());
  EXPECT_EQ(F().meDataHarvest->Count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, CloseWays, ::testing::Values("Quit button", "close box"),
                         [](const auto& info) { return std::string(info.param).substr(0, 4); });

TEST_F(Lifecycle, AltQClosesLikeTheQuitButton) {
  Start();
  F().show();
  F().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&F(), 20000));
  EXPECT_EQ(F().buQuit->Caption(), "&Quit");
  QSignalSpy clicked(F().buQuit, &QPushButton::clicked);
  QTest::keyClick(&F(), Qt::Key_Q, Qt::AltModifier);
  // The mnemonic animates the press; the click comes a moment later.
  ASSERT_TRUE(clicked.count() == 1 || clicked.wait(20000));
  EXPECT_FALSE(F().isVisible());
  EXPECT_TRUE(F().Closing());
  EXPECT_NE(Read(WorkFile("DtLgTavlo.txt")).find("Date/time stamp, Channel, Datum, liCycles\r\n"), std::string::npos);
  EXPECT_TRUE(QFile::exists(QString::fromStdString(ExeFile(KIniFileName))));
}

TEST_F(Lifecycle, CloseRequestDuringTheCloseIsIgnored) {
  // The data log cannot be created (its name is a link into a folder that
  // does not exist), so the final flush says so in a box, and the close then
  // refuses to end with the lines unwritten, in a second box; the user asks
  // for a close while each box is up.
  ASSERT_TRUE(QFile::link(QString::fromStdString(WorkFile("no-such-folder/log")),
                          QString::fromStdString(WorkFile("DtLgTavlo.txt"))));
  Start();
  F().show();
  onBox = [this](const std::string&) { F().close(); };
  CloseMain();
  // One close ran: a second inside it would have said it all again.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_NE(boxes[0].find("The data log DtLgTavlo.txt is missing and cannot be made"), std::string::npos) << boxes[0];
  EXPECT_TRUE(F().isVisible());
  EXPECT_FALSE(F().Closing());
  // Nothing was taken out of the pane that did not reach the file.
  EXPECT_EQ(F().meDataHarvest->Lines(), kHeaderInPane);

  // With the link gone the next close ends the run, once.
  onBox = nullptr;
  ASSERT_TRUE(QFile::remove(QString::fromStdString(WorkFile("DtLgTavlo.txt"))));
  CloseMain();
  EXPECT_FALSE(F().isVisible());
  EXPECT_TRUE(QFile::exists(QString::fromStdString(ExeFile(KIniFileName))));
  EXPECT_EQ(boxes.size(), 2u);
}

TEST_F(Lifecycle, FailedFinalFlushKeepsTheWindowOpenAndLosesNothing) {
  // A data log that is a link to a device: it exists, and is refused.
  ASSERT_TRUE(QFile::link("/dev/full", QString::fromStdString(WorkFile("DtLgTavlo.txt"))));
  Start();
  F().show();
  F().meDataHarvest->Add("26c14n05,1,-2215,    0");
  CloseMain();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("is not a plain file"), std::string::npos) << boxes[0];
  EXPECT_TRUE(F().isVisible());
  EXPECT_FALSE(F().Closing());
  EXPECT_EQ(F().meDataHarvest->Count(), static_cast<int>(kHeaderInPane.size()) + 1);
  EXPECT_FALSE(QFile::exists(QString::fromStdString(ExeFile(KIniFileName))));

  // Once the file can be written, the next close delivers every line.
  ASSERT_TRUE(QFile::remove(QString::fromStdString(WorkFile("DtLgTavlo.txt"))));
  CloseMain();
  EXPECT_FALSE(F().isVisible());
  EXPECT_EQ(Read(WorkFile("DtLgTavlo.txt")), CrLf(KPreamble + DefaultHeaderInFile()) + "26c14n05,1,-2215,    0\r\n");
  EXPECT_TRUE(QFile::exists(QString::fromStdString(ExeFile(KIniFileName))));
}

TEST_F(Lifecycle, ClosingASecondaryWindowOnlyHidesItAndItsBoundsAreStillWritten) {
  Start();
  F().show();
  R().show();
  G().show();
  EXPECT_TRUE(R().close());
  EXPECT_TRUE(G().close());
  EXPECT_FALSE(R().isVisible());
  EXPECT_FALSE(G().isVisible());
  EXPECT_TRUE(F().isVisible());
  EXPECT_FALSE(F().Closing());
  CloseMain();
  TIniFile ini(ExeFile(KIniFileName));
  EXPECT_EQ(ini.ReadInteger("WindowPosnAndSize", "ReadingsLeft", -1), 660);
  EXPECT_EQ(ini.ReadInteger("WindowPosnAndSize", "ReadingsHeight", -1), 240);
  EXPECT_EQ(ini.ReadInteger("WindowPosnAndSize", "GraphWidth", -1), 750);
  EXPECT_EQ(ini.ReadInteger("WindowPosnAndSize", "GraphTop", -1), 400);
}
