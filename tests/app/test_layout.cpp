// The three window layouts: every control with its name, text and state after
// start-up, the keyboard order, and how the anchors follow a resize.
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include "support/AppFixture.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

enum Shown { kVisible, kHidden };

// One expected control, found in the window by its object name. A null text still demands that the
// control shows something, just not what.
struct ControlCase {
  const char* name;
  const char* kind;  // class of the control
  const char* text;  // caption or text after start-up with no settings file; nullptr: not checked
  Shown shown;
};

// Gives a memo's first line only, and an empty string for an empty memo, which is what the rows
// for meLog and meRawFromDevice expect. The fallback text matches no row, so a control of an
// unexpected class fails the comparison.
std::string TextOf(QWidget* w) {
  if (auto* l = dynamic_cast<TLabel*>(w)) return l->Caption();
  if (auto* b = dynamic_cast<TButton*>(w)) return b->Caption();
  if (auto* e = dynamic_cast<TEdit*>(w)) return e->Text();
  if (auto* c = dynamic_cast<TCheckBox*>(w)) return FromQ(c->text());
  if (auto* m = dynamic_cast<TMemo*>(w)) return m->Count() ? m->Get(0) : std::string();
  return "<no text>";
}

// Shared by the start-up test and the test that hidden controls stay hidden. A row changed here
// changes both, and a change in the number of hidden rows also needs the total in
// MainWindowControlsAfterStartUp adjusted.
const ControlCase kMainControls[] = {
    {"buQuit", "TButton", "&Quit", kVisible},
    {"laTmp", "TLabel", "Welcome", kVisible},
    {"laCycles", "TLabel", "laCycles", kVisible},
    {"Button1", "TButton", "Button1", kHidden},
    {"buAppendNS3", "TButton", "buAppendNS3", kHidden},
    {"buOpenNS3", "TButton", "buOpenNS3", kHidden},
    {"buFileCloseNS3", "TButton", "buFileCloseNS3", kHidden},
    {"eLoadFromIPAddr", "TEdit", "127.0.0.1:8080", kVisible},
    {"laPgtoWatchTxt", "TLabel", "Watched URL", kVisible},
    {"eLoadFromPageName", "TEdit", "index.htm", kVisible},
    {"laWatchedPg", "TLabel", "Watched page", kVisible},
    {"eCodeDataInSrc", "TEdit", "1", kHidden},
    {"laWhereFmtPlusDataInSrc", "TLabel", "What line is format on in watched page's data", kHidden},
    {"eSaveTo", "TEdit", "C:/tmp", kHidden},
    {"eExten", "TEdit", ".jpg", kHidden},
    {"Label1", "TLabel", nullptr, kHidden},
    {"laTimeFrom", "TLabel", "Record from (this pc's)", kHidden},
    {"eTimeFrmHr", "TEdit", "8", kHidden},
    {"laTimeTo", "TLabel", ":00 ... to", kHidden},
    {"eTimeToHr", "TEdit", "18", kHidden},
    {"laTimeTo1", "TLabel", ":59 (24 hr clock)", kHidden},
    {"Label2", "TLabel", "<< REINSTATE function??, if currently knobbled.", kHidden},
    {"cbOperationSpeed", "TCheckBox", "Tick for debug speed/ Untick for realistic cycle times.", kVisible},
    {"meDataHarvest", "TMemo", "=== Defined data types:", kVisible},
    {"laKludge2", "TLabel",
     "PREVIOUSLY (finish xistion)>>> hardcoded to read once per minute, save file (fixed place) 3x per hour",
     kHidden},
    {"laMeDataHarvestTxt", "TLabel", "The following memo holds lines of data enroute to the", kHidden},
    {"laMeDataHarvestTxt2", "TLabel", "disk file, but only until they are written to the disk.", kHidden},
    {"meLog", "TMemo", "", kVisible},
    {"eHowOften", "TEdit", "3", kHidden},
    {"laHowOftenTxt", "TLabel",
     "Crude \"How often\" control. Big number makes for infrequent fetches. (liCycles mod this)", kHidden},
    {"meRawFromDevice", "TMemo", "", kVisible},
    {"laHistory", "TLabel", nullptr, kVisible},
    {"laSynapseURL", "TLabel", nullptr, kVisible},
};

std::string KindOf(QWidget* w) {
  if (dynamic_cast<TLabel*>(w)) return "TLabel";
  if (dynamic_cast<TButton*>(w)) return "TButton";
  if (dynamic_cast<TEdit*>(w)) return "TEdit";
  if (dynamic_cast<TCheckBox*>(w)) return "TCheckBox";
  if (dynamic_cast<TMemo*>(w)) return "TMemo";
  return "other";
}

}  // namespace

using Layout = AppFixture;

// Walks the table against the live window, then checks the enabled, read-only and font states that
// the table has no column for.
TEST_F(Layout, MainWindowControlsAfterStartUp) {
  Start();
  F().show();
  QCoreApplication::processEvents();
  int hidden = 0;
  for (const ControlCase& c : kMainControls) {
    auto* w = F().findChild<QWidget*>(c.name);
    ASSERT_TRUE(w) << c.name;
    EXPECT_EQ(KindOf(w), c.kind) << c.name;
    if (c.text) {
      EXPECT_EQ(TextOf(w), c.text) << c.name;
    } else {
      EXPECT_FALSE(TextOf(w).empty()) << c.name;
    }
    // isVisible() is true only when the parents are shown as well, so the window had to be shown
    // first; otherwise every kVisible row would fail.
    EXPECT_EQ(w->isVisible(), c.shown == kVisible) << c.name;
    hidden += c.shown == kHidden;
  }
  // Counts table rows, not widgets: the loop has matched each row to its control, and this total
  // catches a hidden row being dropped or added.
  EXPECT_EQ(hidden, 17 + 3);
  EXPECT_FALSE(F().buAppendNS3->isEnabled());
  EXPECT_TRUE(F().buOpenNS3->isEnabled());
  EXPECT_FALSE(F().buFileCloseNS3->isEnabled());
  EXPECT_TRUE(F().meLog->isReadOnly());
  EXPECT_FALSE(F().meDataHarvest->isReadOnly());
  EXPECT_FALSE(F().cbOperationSpeed->Checked());
  const QFont font = F().meDataHarvest->font();
  EXPECT_EQ(font.family(), "Courier New");
  EXPECT_EQ(font.pixelSize(), 13);
  EXPECT_TRUE(font.fixedPitch());
  EXPECT_EQ(F().Timer1->objectName(), "Timer1");
}

TEST_F(Layout, LayoutTextsBeforeStartUpChangesThem) {
  // The placeholders a pane or box shows when start-up has not yet replaced
  // its text.
  Create();
  EXPECT_EQ(F().meLog->Lines(), std::vector<std::string>{"meLog"});
  EXPECT_EQ(F().meRawFromDevice->Lines(), std::vector<std::string>{"meRawFromDevice"});
  EXPECT_EQ(R().meTmpMemoForDevelMsgs->Lines(), std::vector<std::string>{"meTmpMemoForDevelMsgs"});
  EXPECT_EQ(G().laColors->Caption(), "laColors");
  EXPECT_EQ(G().laColor3->Caption(), "laColor3");
}

TEST_F(Layout, SecondaryWindowsControls) {
  Create();
  // The design puts the window beyond the right edge of a screen as narrow as
  // the test's; a corner of it stays on the screen.
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  // QRect::right() is the last pixel inside, hence the + 1. On a screen that starts at 0 and is
  // 800 wide, right() is 799 and the limit is 800 - KFormKeptOnScreen, which is below 867 and so
  // wins.
  EXPECT_EQ(R().pos(), QPoint(std::min(867, screen.right() + 1 - KFormKeptOnScreen), 650));
  EXPECT_EQ(R().size(), QSize(226, 421));
  EXPECT_EQ(G().pos(), QPoint(71, 179));
  EXPECT_EQ(G().size(), QSize(614, 248));
  EXPECT_EQ(R().meReadings->geometry(), QRect(8, 250, 210, 163));
  // The upper pane ends 10 pixels above the lower one: bottom() + 1 is 240 and meReadings starts
  // at 250.
  EXPECT_EQ(R().meTmpMemoForDevelMsgs->geometry().bottom() + 1 + 10, R().meReadings->y());
  EXPECT_EQ(G().laColors->pos(), QPoint(8, 0));
  const int lefts[] = {232, 328, 416, 504};
  TLabel* legend[] = {G().laColor0, G().laColor1, G().laColor2, G().laColor3};
  for (int n = 0; n < 4; ++n) EXPECT_EQ(legend[n]->pos(), QPoint(lefts[n], 0)) << n;
  EXPECT_EQ(G().imGraph->pos(), QPoint(8, 16));
}

TEST_F(Layout, TheReadingsPaneKeepsOnlyItsNewestLines) {
  Start();
  TMemo& readings = *R().meReadings;
  // Adds ten lines more than the pane may hold, on top of those start-up put there. The count must
  // stop at the limit and the last line must be the last one added, so the lines given up are the
  // oldest.
  for (int i = 0; i < KReadingsMaxLines + 10; ++i) readings.Add(std::to_string(i));
  ASSERT_EQ(readings.Count(), KReadingsMaxLines);
  EXPECT_EQ(readings.Get(readings.Count() - 1), std::to_string(KReadingsMaxLines + 9));
}

TEST_F(Layout, HiddenAndInvisibleControlsStayHiddenThroughTheRun) {
  Start();
  F().show();
  // The tick, the resize and the renewed activation are events whose handlers could bring a hidden
  // control back; the wait lets the event loop deliver what is queued.
  F().cbOperationSpeed->setChecked(true);
  F().resize(800, 600);
  QTest::qWait(50);
  F().activateWindow();
  for (const ControlCase& c : kMainControls) {
    if (c.shown == kHidden) {
      EXPECT_FALSE(F().findChild<QWidget*>(c.name)->isVisible()) << c.name;
    }
  }
  EXPECT_EQ(F().laTmp->Caption(), "Welcome");
}

TEST_F(Layout, KeyboardFocusVisitsTheVisibleControlsInOrder) {
  Start();
  F().show();
  F().activateWindow();
  // Without an active window QApplication::focusWidget() can be null, and the loop below
  // dereferences it.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&F(), 20000));
  F().buQuit->setFocus();
  std::vector<std::string> visited;
  // Each name is noted before Tab is pressed, so seven rounds record seven controls and the
  // seventh Tab has to wrap round to buQuit.
  for (int i = 0; i < 7; ++i) {
    visited.push_back(QApplication::focusWidget()->objectName().toStdString());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  EXPECT_EQ(visited, (std::vector<std::string>{"buQuit", "eLoadFromIPAddr", "eLoadFromPageName", "meLog",
                                               "meDataHarvest", "meRawFromDevice", "cbOperationSpeed"}));
  EXPECT_EQ(QApplication::focusWidget(), F().buQuit);
  // Tab moved the focus rather than landing in a pane as text.
  EXPECT_EQ(F().meRawFromDevice->Count(), 0);
  EXPECT_EQ(F().meDataHarvest->Get(0), "=== Defined data types:");
}

TEST_F(Layout, WideningTheMainWindowStretchesTheBoxesAndKeepsTheRightColumn) {
  Start();
  F().show();
  QCoreApplication::processEvents();
  auto geo = [](QWidget* w) { return w->geometry(); };
  QWidget* stretched[] = {F().eLoadFromIPAddr, F().eLoadFromPageName, F().meDataHarvest, F().meRawFromDevice};
  QWidget* rightKept[] = {F().buQuit, F().laCycles};
  QWidget* fixed[] = {F().laTmp, F().meLog, F().cbOperationSpeed};
  // One flat list for all three groups. The index i below runs on from group to group, so the
  // groups must be saved and checked in the same order.
  std::vector<QRect> before;
  for (QWidget* w : stretched) before.push_back(geo(w));
  for (QWidget* w : rightKept) before.push_back(geo(w));
  for (QWidget* w : fixed) before.push_back(geo(w));
  const QRect historyBefore = geo(F().laHistory);

  // Width and height grow by different amounts, so a control that followed the wrong edge cannot
  // land on the expected rectangle by chance.
  F().resize(F().width() + 200, F().height() + 50);
  QCoreApplication::processEvents();
  size_t i = 0;
  for (QWidget* w : stretched) {
    const QRect b = before[i++];
    // Held at both sides: the left edge stays and the width takes up all 200 pixels, while the
    // extra height changes nothing.
    EXPECT_EQ(geo(w), QRect(b.x(), b.y(), b.width() + 200, b.height())) << w->objectName().toStdString();
  }
  for (QWidget* w : rightKept) {
    const QRect b = before[i++];
    // Held at the right only: the control moves by 200 and keeps its size.
    EXPECT_EQ(geo(w), b.translated(200, 0)) << w->objectName().toStdString();
  }
  for (QWidget* w : fixed) EXPECT_EQ(geo(w), before[i++]) << w->objectName().toStdString();
  // Bottom notes keep their distance to the bottom edge.
  EXPECT_EQ(geo(F().laHistory), historyBefore.translated(0, 50));
  // Followers stay at their place beside and below their controls.
  EXPECT_EQ(F().laPgtoWatchTxt->pos(), QPoint(geo(F().eLoadFromIPAddr).right() + 1 + 11, F().eLoadFromIPAddr->y() + 4));
  // The gap is counted from the first pixel past the box, right() + 1, so the label has moved
  // right with the widened box.
  EXPECT_EQ(F().laWatchedPg->pos(), QPoint(geo(F().eLoadFromPageName).right() + 1 + 12, F().eLoadFromPageName->y() + 4));
  EXPECT_EQ(F().meRawFromDevice->y(), geo(F().meDataHarvest).bottom() + 1 + 11);
  // meDataHarvest keeps 287 pixels free on its right, as at design size.
  EXPECT_EQ(F().width() - (geo(F().meDataHarvest).right() + 1), 287);
}

// The two panes share the added height unevenly: the upper takes all 100 pixels, and the lower is
// pushed down by as much at an unchanged height. Both take the extra width.
TEST_F(Layout, MakingTheReadingsWindowTallerGrowsTheUpperPaneOnly) {
  Start();
  R().show();
  QCoreApplication::processEvents();
  const QRect upper = R().meTmpMemoForDevelMsgs->geometry();
  const QRect lower = R().meReadings->geometry();
  // The same margin as at design size, where the pane ends at 250 + 163 = 413 in a window 421
  // high.
  EXPECT_EQ(R().height() - (lower.bottom() + 1), 8);
  R().resize(R().width() + 40, R().height() + 100);
  QCoreApplication::processEvents();
  EXPECT_EQ(R().meTmpMemoForDevelMsgs->geometry(), QRect(upper.x(), upper.y(), upper.width() + 40, upper.height() + 100));
  EXPECT_EQ(R().meReadings->geometry(), QRect(lower.x(), lower.y() + 100, lower.width() + 40, lower.height()));
  // Compared with the design height as well, since a change made by start-up would already be in
  // the rectangle saved above.
  EXPECT_EQ(R().meReadings->height(), 163);
}
