// The window, timer, message-box and error-report layer: errors that leave a
// handler are shown and the program goes on; ticks never nest; a close that
// is already running is not started again; termination signals close the
// window the normal way.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QApplication>
#include <QElapsedTimer>
#include <csignal>
#include <stdexcept>

#include "platform/TestSeams.h"
#include "platform/Controls.h"
#include "platform/ErrorReport.h"
#include "platform/Form.h"
#include "platform/MessageBox.h"
#include "platform/Signals.h"
#include "platform/Timer.h"
#include "support/Activate.h"
#include "support/EventWait.h"

using namespace tavlo;

namespace {

// Records message boxes instead of showing them; `inBox` runs while the box
// counts as open.
class Boxes : public ::testing::Test {
protected:
  void SetUp() override {
    SetMessageBoxHookForTests([this](const std::string& text) {
      texts.push_back(text);
      if (inBox) inBox();
    });
  }
  void TearDown() override { SetMessageBoxHookForTests(nullptr); }
  std::vector<std::string> texts;
  std::function<void()> inBox;
};

class TestForm : public TForm {
public:
  TestForm() : TForm("TestForm") {}
  std::function<void()> onActivate, onClose;
  int closes = 0;
  TCloseAction action = TCloseAction::caHide;

protected:
  void FormActivate() override {
    if (onActivate) onActivate();
  }
  void FormClose(TCloseAction& a) override {
    ++closes;
    a = action;
    if (onClose) onClose();
  }
};

using tavlo::test::Activate;

}  // namespace

using ErrorReport = Boxes;

TEST_F(ErrorReport, ErrorsLeavingHandlersAreShownAndTheProgramGoesOn) {
  TestForm form;
  form.onActivate = [] { throw std::runtime_error("activation failed"); };
  Activate(&form);

  TButton button(&form, "bu", "&Go");
  int clicks = 0;
  button.OnClick = [&] {
    ++clicks;
    throw std::runtime_error("click failed");
  };
  button.click();
  button.click();

  TTimer timer;
  int ticks = 0;
  timer.OnTimer = [&] {
    if (++ticks == 1) throw std::logic_error("tick failed");
  };
  timer.Tick();
  timer.Tick();  // the next tick starts afresh

  form.show();
  form.onClose = [] { throw std::runtime_error("close failed"); };
  EXPECT_FALSE(form.close());

  EXPECT_EQ(texts, (std::vector<std::string>{"activation failed", "click failed", "click failed", "tick failed",
                                             "close failed"}));
  EXPECT_EQ(clicks, 2);
  EXPECT_EQ(ticks, 2);
  // A close handler that failed leaves the window open; the next close works.
  EXPECT_TRUE(form.isVisible());
  form.onClose = nullptr;
  EXPECT_TRUE(form.close());
  EXPECT_FALSE(form.isVisible());
  EXPECT_EQ(form.closes, 2);
}

TEST(MessageBoxLook, TitledTavloAndPlainText) {
  auto box = NewMessageBox("<b>not bold</b> & more");
  EXPECT_EQ(box->windowTitle(), "Tavlo");
  EXPECT_EQ(box->textFormat(), Qt::PlainText);
  EXPECT_EQ(box->text(), "<b>not bold</b> & more");
  EXPECT_TRUE(box->isModal());
  EXPECT_EQ(box->standardButtons(), QMessageBox::Ok);
  // 8-bit text is shown as the same characters, not re-decoded.
  EXPECT_EQ(NewMessageBox("caf\xe9")->text(), QString::fromUtf8("caf\u00e9"));
}

using TimerTicks = Boxes;

TEST_F(TimerTicks, NeverNestYetGoOnUnderTheErrorBox) {
  TTimer timer;
  int ticks = 0;
  // A tick falling due inside the running one, or under a box that one
  // opened, is dropped.
  timer.OnTimer = [&] {
    ++ticks;
    timer.Tick();
    ShowMessage("in tick");
  };
  inBox = [&] { timer.Tick(); };
  timer.Tick();
  EXPECT_EQ(ticks, 1);
  EXPECT_FALSE(ModalBoxOpen());

  // The error report's box never holds the ticks back: ticks run while it is
  // open, and the boxes of their errors wait behind it, in order.
  std::vector<std::string> logged;
  SetMessageRoad([&](const std::string& text, bool box) {
    logged.push_back(text);
    if (box) ShowMessage(text);
  });
  int errors = 0;
  timer.OnTimer = [&] {
    ++ticks;
    throw std::runtime_error("error " + std::to_string(++errors));
  };
  inBox = [&] { LeaveMessageBoxOpenForTests(); };
  timer.Tick();
  ASSERT_TRUE(ModalBoxOpen());
  inBox = nullptr;
  timer.Tick();
  timer.Tick();
  EXPECT_EQ(ticks, 4);
  EXPECT_EQ(texts, (std::vector<std::string>{"in tick", "error 1"}));
  EXPECT_EQ(MessageBoxesWaiting(), 2u);
  PressOkForTests();
  SetMessageRoad(nullptr);
  EXPECT_EQ(texts, (std::vector<std::string>{"in tick", "error 1", "error 2", "error 3"}));
  EXPECT_EQ(logged, (std::vector<std::string>{"error 1", "error 2", "error 3"}));
  EXPECT_FALSE(ModalBoxOpen());
}

// Nobody may be there to close a box: one repeated every cycle for a week
// waits once, and no more than a bounded number wait at all.
TEST_F(TimerTicks, WaitingBoxesAreBounded) {
  inBox = [&] { LeaveMessageBoxOpenForTests(); };
  ShowMessage("open");
  for (int i = 0; i < 1000; ++i) ShowMessage("again");
  EXPECT_EQ(MessageBoxesWaiting(), 1u);
  for (size_t i = 0; i < 2 * KMessageBoxesWaitingMax; ++i) ShowMessage("text " + std::to_string(i));
  EXPECT_EQ(MessageBoxesWaiting(), KMessageBoxesWaitingMax);
  CloseMessageBoxes();
  EXPECT_FALSE(ModalBoxOpen());
  EXPECT_EQ(MessageBoxesWaiting(), 0u);
  EXPECT_EQ(texts, (std::vector<std::string>{"open"}));
}

// What a close does to the timer: the tick in progress ends first, no tick
// comes after it, and its error is logged rather than shown to nobody.
TEST_F(TimerTicks, StopLetsTheTickInProgressEndThenHoldsEveryTick) {
  TTimer timer;
  std::vector<std::string> order, logged;
  SetMessageRoad([&](const std::string& text, bool box) {
    logged.push_back(text);
    if (box) ShowMessage(text);
  });
  timer.OnTimer = [&] {
    order.push_back("tick");
    timer.StopThen([&] { order.push_back("then"); });
    order.push_back("tick goes on");
    throw std::runtime_error("late error");
  };
  timer.SetEnabled(true);
  timer.Tick();
  EXPECT_EQ(order, (std::vector<std::string>{"tick", "tick goes on", "then"}));
  EXPECT_FALSE(timer.Enabled());
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(logged, (std::vector<std::string>{"late error"}));

  timer.OnTimer = [&] { order.push_back("tick"); };
  timer.Tick();
  EXPECT_EQ(order.size(), 3u) << "a tick after the stop";
  timer.StopThen([&] { order.push_back("at once"); });
  EXPECT_EQ(order.back(), "at once");
  timer.SetEnabled(true);
  timer.Tick();
  timer.SetEnabled(false);
  SetMessageRoad(nullptr);
  EXPECT_EQ(order.back(), "tick");
}

TEST_F(TimerTicks, RealTimerDoesNotNestInsideABoxsOwnEventLoop) {
  TTimer timer;
  timer.SetInterval(20);
  int ticks = 0, depth = 0, maxDepth = 0;
  timer.OnTimer = [&] {
    ++ticks;
    maxDepth = std::max(maxDepth, ++depth);
    if (ticks == 1) ShowMessage("box");
    --depth;
  };
  // The box runs its own event loop for a good many intervals.
  inBox = [] { QTest::qWait(400); };
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.Enabled());
  QTRY_VERIFY_WITH_TIMEOUT(ticks >= 3, 20000);
  timer.SetEnabled(false);
  EXPECT_EQ(maxDepth, 1);
}

// The real box, under the offscreen platform where nobody could click it:
// showing one returns at once, the next waits until it is closed, and a
// program told to end closes them itself, as if OK had been pressed.
TEST(MessageBoxes, RealBoxesNeverWaitFollowInOrderAndCloseAtTheEnd) {
  const auto shown = [] {
    std::vector<std::string> out;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) out.push_back(box->text().toStdString());
    return out;
  };
  QElapsedTimer took;
  took.start();
  ShowMessage("first");
  ShowMessage("second");
  EXPECT_LT(took.elapsed(), 1000);
  EXPECT_TRUE(ModalBoxOpen());
  EXPECT_EQ(shown(), (std::vector<std::string>{"first"}));
  EXPECT_EQ(MessageBoxesWaiting(), 1u);

  PressOkForTests();
  QTRY_COMPARE_WITH_TIMEOUT(shown(), (std::vector<std::string>{"second"}), 5000);
  bool ran = false;
  WhenMessageBoxesClosed([&] { ran = true; });
  EXPECT_FALSE(ran);
  CloseMessageBoxes();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(ModalBoxOpen());
  QTRY_VERIFY_WITH_TIMEOUT(shown().empty(), 5000);

  // A box that goes with its window, never closed itself, holds no later box.
  {
    QWidget window;
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    ShowMessage("with its window");
    ASSERT_TRUE(ModalBoxOpen());
  }
  ShowMessage("after it");
  QTRY_COMPARE_WITH_TIMEOUT(shown(), (std::vector<std::string>{"after it"}), 5000);
  CloseMessageBoxes();
}

using CloseGuard = Boxes;

TEST_F(CloseGuard, CloseRequestDuringTheCloseIsIgnored) {
  TestForm form;
  form.show();
  form.onClose = [&] {
    EXPECT_TRUE(form.Closing());
    form.close();
    ShowMessage("closing");
  };
  inBox = [&] { form.close(); };
  EXPECT_TRUE(form.close());
  EXPECT_EQ(form.closes, 1);
  EXPECT_FALSE(form.Closing());
  // A hidden window can be closed again later, as a fresh close.
  form.show();
  form.onClose = nullptr;
  EXPECT_TRUE(form.close());
  EXPECT_EQ(form.closes, 2);
}

TEST_F(CloseGuard, CloseActionNoneKeepsTheWindowOpen) {
  TestForm form;
  form.show();
  form.action = TCloseAction::caNone;
  EXPECT_FALSE(form.close());
  EXPECT_TRUE(form.isVisible());
  EXPECT_TRUE(texts.empty());
}


TEST(TerminationSignals, EachClosesTheWindowTheNormalWay) {
  tavlo::test::TSavedSignals saved;
  for (int sig : tavlo::test::TSavedSignals::kSignals) {
    TestForm form;
    form.show();
    CloseOnTerminationSignals(&form);
    ASSERT_EQ(::raise(sig), 0);
    QTRY_VERIFY_WITH_TIMEOUT(form.closes == 1, 20000);
    EXPECT_FALSE(form.isVisible()) << sig;
  }
}
