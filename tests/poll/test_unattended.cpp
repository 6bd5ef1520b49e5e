// Left alone for weeks: the windows keep painting while a device is slow or
// silent, a close or stop signal is honoured at once and loses nothing, an
// error box does not stop the logging, and the log pane and error log say
// what went wrong without filling up.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#include "platform/TestSeams.h"
#include "PollFixture.h"
#include "platform/FileSystem.h"
#include "platform/IniFile.h"
#include "platform/MessageBox.h"
#include "platform/Signals.h"
#include "support/EventWait.h"
#include "support/LogTexts.h"

using namespace tavlo;
using namespace tavlo::test;
using TEnd = TLoopbackReply::TEnd;
using TClock = std::chrono::steady_clock;

namespace {

long MsSince(TClock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - t).count());
}

// What the GUI thread does while a cycle runs: the beats of a 5 ms timer and
// the paints of a window that the beat asks to repaint.
class TGuiPulse : public QObject {
public:
  explicit TGuiPulse(QWidget* window) : window_(window) {
    window->installEventFilter(this);
    connect(&timer_, &QTimer::timeout, this, [this] {
      beats_.push_back(TClock::now());
      window_->update();
    });
    timer_.start(5);
  }
  ~TGuiPulse() override {
    if (window_) window_->removeEventFilter(this);
  }
  void Stop() { timer_.stop(); }
  size_t Beats() const { return beats_.size(); }
  int Paints() const { return paints_; }
  long LongestGapMs() const {
    long gap = 0;
    for (size_t i = 1; i < beats_.size(); ++i)
      gap = std::max<long>(gap, std::chrono::duration_cast<std::chrono::milliseconds>(beats_[i] - beats_[i - 1]).count());
    return gap;
  }

protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints_;
    return false;
  }

private:
  QPointer<QWidget> window_;
  QTimer timer_;
  std::vector<TClock::time_point> beats_;
  int paints_ = 0;
};

// Serves the given replies in turn, the last one for every later request.
TLoopbackServer::TResponder InTurn(std::vector<TLoopbackReply> replies) {
  auto next = std::make_shared<std::atomic<size_t>>(0);
  return [replies = std::move(replies), next](const std::string&) {
    const size_t n = (*next)++;
    return replies[std::min(n, replies.size() - 1)];
  };
}

TLoopbackReply Silent() { return TLoopbackReply("", TEnd::Hold); }

// The ways a close is asked for.
enum class TWay { QuitButton, CloseBox, Sigterm, Sigint, Sighup };
const char* Name(TWay way) {
  switch (way) {
    case TWay::QuitButton: return "Quit button";
    case TWay::CloseBox: return "close box";
    case TWay::Sigterm: return "SIGTERM";
    case TWay::Sigint: return "SIGINT";
    case TWay::Sighup: return "SIGHUP";
  }
  return "";
}

class Unattended : public PollFixture {
protected:
  void AskToClose(TWay way) {
    switch (way) {
      case TWay::QuitButton: F().buQuit->click(); break;
      case TWay::CloseBox: CloseMain(); break;
      case TWay::Sigterm: ::raise(SIGTERM); break;
      case TWay::Sigint: ::raise(SIGINT); break;
      case TWay::Sighup: ::raise(SIGHUP); break;
    }
  }
  std::string DataLog() const { return Read(WorkFile("DtLgTavlo.txt")); }
  std::string ErrLog() const { return FileExists(WorkFile(KErrLogFileName)) ? Read(WorkFile(KErrLogFileName)) : ""; }
  bool SettingsWritten() const { return FileExists(ExeFile(KIniFileName)) && !TIniFile(ExeFile(KIniFileName)).ReadString("WindowPosnAndSize", "MainLeft", "").empty(); }
  // Every log pane line that holds the text.
  int LogLinesWith(const std::string& text) {
    int n = 0;
    for (const std::string& l : LogPane()) n += l.find(text) != std::string::npos;
    return n;
  }
};

}  // namespace

// ---- The windows go on while the device is slow ------------------------------

TEST_F(Unattended, SilentOrDrippingDeviceLeavesTheWindowsPainting) {
  TStallLimit stall(1000);
  TDeadline deadline(2000);
  TLoopbackReply drip;
  drip.pieces = {"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n"};
  for (int i = 0; i < 100; ++i) drip.pieces.push_back("x");
  drip.pauseMs = 50;
  drip.end = TEnd::Hold;
  struct TCase {
    const char* name;
    TLoopbackReply reply;
    long atLeastMs;
    const char* why;
  } cases[] = {
      {"silent", Silent(), 1000, "no answer for 1 s"},
      {"one byte every 50 ms", drip, 2000, "no complete answer within 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a run of its own; the previous case's window was never
    // closed, so its pending lines would be recovered into this log pane.
    std::filesystem::remove(WorkFile(std::string(KDataLogFileName) + KJournalSuffix));
    WriteFileAtomically(WorkFile("TmpFrmWeb.txt"), ValidPage());
    TLoopbackServer server(c.reply);
    StartAt(server);
    F().show();
    TGuiPulse pulse(&F());
    const auto started = TClock::now();
    Tick();
    const long took = MsSince(started);
    pulse.Stop();

    EXPECT_GE(took, c.atLeastMs);
    EXPECT_LT(took, c.atLeastMs + 1000);
    // A fetch that held the GUI thread would leave one gap as long as the
    // fetch; the margin is for a machine busy with other work.
    EXPECT_GE(pulse.Beats(), static_cast<size_t>(c.atLeastMs / 50));
    EXPECT_GT(pulse.Paints(), 5);
    EXPECT_LT(pulse.LongestGapMs(), 400);
    // The fetch failed the ordinary way and the cycle went on.
    EXPECT_FALSE(F().boNoErrorYet);
    EXPECT_EQ(PageCopy(), ValidPage());
    EXPECT_EQ(F().liCycles, 1);
    EXPECT_TRUE(boxes.empty());
    ASSERT_EQ(LogPane().size(), 1u);
    EXPECT_EQ(LogPane()[0], "2026-12-14 13:05:00 Could not fetch " + server.url("/index.htm") + ": " + c.why);
    DestroyTavloForms();
  }
}

// ---- A close or a stop signal during a fetch ----------------------------------

// The device answered once and then fell silent; a close asked for during the
// silent fetch abandons it at once, lets the cycle end, and runs the normal
// close: the record of the first fetch is in the data log, the settings are
// written, the abandoned fetch is in the error log, and no cycle follows.
TEST_F(Unattended, CloseDuringASilentFetchEndsAtOnceAndLosesNothing) {
  TSavedSignals saved;
  for (TWay way : {TWay::QuitButton, TWay::CloseBox, TWay::Sigterm, TWay::Sigint, TWay::Sighup}) {
    SCOPED_TRACE(Name(way));
    TLoopbackServer server(InTurn({Ok(ValidPage()), Silent()}));
    StartAt(server, "1");
    F().show();
    CloseOnTerminationSignals(&F());
    Tick();
    ASSERT_EQ(F().liCycles, 1);
    ASSERT_EQ(Harvest().back(), "26c14n05,1,-2215,    0");

    TClock::time_point askedAt;
    QTimer::singleShot(300, [&] {
      askedAt = TClock::now();
      AskToClose(way);
    });
    Tick();

    EXPECT_LT(MsSince(askedAt), 1000);
    EXPECT_FALSE(F().isVisible());
    EXPECT_TRUE(F().Closing());
    EXPECT_EQ(F().liCycles, 2) << "the cycle ran to its end";
    EXPECT_EQ(DataLog(), CrLf(KPreamble + DefaultHeaderInFile()) + "26c14n05,1,-2215,    0\r\n");
    EXPECT_TRUE(SettingsWritten());
    EXPECT_TRUE(boxes.empty());
    const std::string abandoned =
        "2026-12-14 13:05:00 Could not fetch " + server.url("/index.htm") + ": abandoned: the program is closing";
    EXPECT_EQ(ErrLog(), abandoned + "\r\n");
    // The close was final.
    EXPECT_FALSE(F().Timer1->Enabled());
    Tick();
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(F().liCycles, 2);
    DestroyTavloForms();
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    std::filesystem::remove(WorkFile("DtLgTavlo.txt"));
    std::filesystem::remove(WorkFile(KErrLogFileName));
    std::filesystem::remove(ExeFile(KIniFileName));
  }
}

// A stop signal while boxes are open (or waiting) closes them as if OK had
// been pressed, and the program with them. The boxes held nothing back: the
// cycle that raised them had already ended, its error in the log pane.
TEST_F(Unattended, StopSignalWhileABoxIsOpenClosesItAndTheProgram) {
  TSavedSignals saved;
  struct TCase {
    const char* name;
    std::string page;
    std::string boxSays;
    std::vector<std::string> logSays;
  } cases[] = {
      {"box raised inside a cycle", PageWith("<!--unknown format-->", KDataLine), "Unrecognized",
       {"00 Unrecognized \"case\" value. 16a12a.", "Error: \"021.47\" is an invalid integer"}},
      {"error box after a cycle", PageWith(KFmtLine, "ABCD0123-22157,0x1.47,065.20"), "0x1.47",
       {"Error: \"0x1.47\" is not a valid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a run of its own; the previous case's window was never
    // closed, so its pending lines would be recovered into this log pane.
    std::filesystem::remove(WorkFile(std::string(KDataLogFileName) + KJournalSuffix));
    TLoopbackServer server(InTurn({Ok(ValidPage()), Ok(c.page)}));
    StartAt(server, "1");
    F().show();
    CloseOnTerminationSignals(&F());
    Tick();
    onBox = [&](const std::string&) { LeaveMessageBoxOpenForTests(); };
    Tick();
    ASSERT_TRUE(ModalBoxOpen());
    EXPECT_EQ(F().liCycles, 1) << "the failed cycle ended, its count unchanged";

    const auto askedAt = TClock::now();
    ::raise(SIGTERM);
    EXPECT_TRUE(WaitFor([&] { return !F().isVisible(); }, 10000));
    EXPECT_LT(MsSince(askedAt), 1000);
    EXPECT_FALSE(ModalBoxOpen());
    EXPECT_EQ(MessageBoxesWaiting(), 0u);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find(c.boxSays), std::string::npos) << boxes[0];
    EXPECT_EQ(DataLog(), CrLf(KPreamble + DefaultHeaderInFile()) + "26c14n05,1,-2215,    0\r\n");
    ASSERT_EQ(LogPane().size(), c.logSays.size());
    for (size_t i = 0; i < c.logSays.size(); ++i)
      EXPECT_NE(LogPane()[i].find(c.logSays[i]), std::string::npos) << LogPane()[i];
    EXPECT_EQ(ErrLog(), CrLf(LogPane()));
    EXPECT_TRUE(SettingsWritten());
    EXPECT_EQ(server.requests().size(), 2u);
    DestroyTavloForms();
    QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    SetStopSignalledForTests(false);
    boxes.clear();
    onBox = nullptr;
    std::filesystem::remove(WorkFile("DtLgTavlo.txt"));
    std::filesystem::remove(WorkFile(KErrLogFileName));
    std::filesystem::remove(ExeFile(KIniFileName));
  }
}

// ---- An error box does not stop the logging -------------------------------------

// One bad page among good ones, its box left open as by a user who is away:
// the timer goes on running cycles under it and every good page is logged. A
// second, different error while the box is open waits behind it and appears
// when it is closed; both are in the log pane, the second in the count of
// its kind.
TEST_F(Unattended, ErrorBoxLeftOpenDoesNotStopTheLogging) {
  const std::string badA = PageWith(KFmtLine, "ABCD0123-22157,0x1.47,065.20");
  const std::string badB = PageWith(KFmtLine, "ABCD0123-22157,021.47,zz5.20");
  TLoopbackServer server(InTurn({Ok(ValidPage()), Ok(badA), Ok(badB), Ok(ValidPage())}));
  StartAt(server, "1");
  int cyclesAtTheBox = -1;
  onBox = [&](const std::string&) {
    if (cyclesAtTheBox < 0) cyclesAtTheBox = F().liCycles;
    LeaveMessageBoxOpenForTests();
  };
  // Every cycle comes from the timer's own ticks, the one that opens the box
  // too.
  F().Timer1->SetInterval(50);
  ASSERT_TRUE(WaitFor([&] { return cyclesAtTheBox >= 0 && F().liCycles >= cyclesAtTheBox + 6; }));
  F().Timer1->SetEnabled(false);
  const int cyclesUnderTheBox = F().liCycles - cyclesAtTheBox;

  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("0x1.47"), std::string::npos) << boxes[0];
  EXPECT_EQ(MessageBoxesWaiting(), 1u);
  PressOkForTests();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_NE(boxes[1].find("zz5.20"), std::string::npos) << boxes[1];
  EXPECT_GE(cyclesUnderTheBox, 5);
  // Count 1 was tried three times (bad A, bad B, good); from then on every
  // cycle logged its record, some of them already flushed to the data log.
  std::vector<std::string> records;
  const std::string logged = FileExists(WorkFile("DtLgTavlo.txt")) ? DataLog() : "";
  for (const std::string& line : LinesOf(logged) + Harvest())
    if (line.starts_with("26c14n05,1,")) records.push_back(line);
  ASSERT_GE(records.size(), 6u);
  for (size_t i = 0; i < records.size(); ++i)
    EXPECT_EQ(records[i], "26c14n05,1,-2215," + std::string(i < 10 ? "    " : "   ") + std::to_string(i));
  // Both errors are of one kind, whatever page text they quote: the second
  // is counted, and said with the count.
  EXPECT_EQ(LogLinesWith("0x1.47"), 1);
  ASSERT_EQ(LogPane().size(), 1u);
  EXPECT_EQ(LogPane()[0].substr(0, 27), "2026-12-14 13:05:00 Error: ");
  F().errLog.EndRepeat(Now());
  ASSERT_EQ(LogPane().size(), 2u);
  EXPECT_NE(LogPane()[1].find("same again 1 time until 2026-12-14 13:05:00, the last: Error: \"zz5.20\""),
            std::string::npos)
      << LogPane()[1];
}

// ---- The log pane and the error log ----------------------------------------------

// A device that is down writes its line once; when something else happens, a
// line says how often it came again and until when. The error log gets the
// same lines at the end of each cycle, created when the first is due.
TEST_F(Unattended, RepeatedFailuresAreWrittenOnceWithTheirCount) {
  WriteFileAtomically(WorkFile("TmpFrmWeb.txt"), ValidPage());
  TLoopbackServer notFound(TLoopbackReply(TLoopbackServer::response(404, "")));
  TLoopbackServer good(Ok(ValidPage()));
  const std::string refused = "127.0.0.1:" + std::to_string(TLoopbackServer::unusedPort());
  StartAt(refused, "1");
  auto tickAt = [&](int s) {
    SetClock(TDateTime(QDate(2026, 12, 14), QTime(13, 5).addSecs(s)));
    Tick();
  };
  EXPECT_FALSE(FileExists(WorkFile(KErrLogFileName))) << "nothing due yet";
  tickAt(0);
  EXPECT_EQ(ErrLog(), CrLf({"2026-12-14 13:05:00 Could not fetch " + refused + "/index.htm: connection refused"}));
  for (int s = 6; s <= 24; s += 6) tickAt(s);
  EXPECT_EQ(LogPane().size(), 1u);
  F().eLoadFromIPAddr->SetText(notFound.url(""));
  tickAt(30);
  tickAt(36);
  F().eLoadFromIPAddr->SetText(good.url(""));
  tickAt(42);
  tickAt(48);
  F().eLoadFromIPAddr->SetText(refused);
  tickAt(54);
  // Answering for ten minutes ends them all.
  F().eLoadFromIPAddr->SetText(good.url(""));
  for (int s = 60; s <= 60 + 600; s += 60) tickAt(s);

  const std::vector<std::string> want = {
      // Failing another way opens a kind of its own; good fetches between
      // failures end neither.
      "2026-12-14 13:05:00 Could not fetch " + refused + "/index.htm: connection refused",
      "2026-12-14 13:05:30 Could not fetch " + notFound.url("/index.htm") + ": status 404",
      "2026-12-14 13:16:00 same again 1 time until 2026-12-14 13:05:36",
      "2026-12-14 13:16:00 same again 5 times until 2026-12-14 13:05:54, the last: Could not fetch " + refused +
          "/index.htm: connection refused",
      "2026-12-14 13:16:00 The device answers again: no failed fetch for 10 min; 8 fetches failed from 2026-12-14 "
      "13:05:00 to 2026-12-14 13:05:54",
  };
  EXPECT_EQ(LogPane(), want);
  EXPECT_EQ(ErrLog(), CrLf(want));
  EXPECT_EQ(F().liCycles, 21);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(Unattended, LogPaneKeepsItsNewestThousandLines) {
  Start();
  // Each a kind of its own: a kind's repeats would be one line.
  for (int i = 0; i < KLogPaneLines + 5; ++i)
    F().Say(TTavloF1::TSayKind::Notice, "note " + std::to_string(i), "", "note " + std::to_string(i));
  ASSERT_EQ(LogPane().size(), static_cast<size_t>(KLogPaneLines));
  EXPECT_EQ(LogPane().front(), "2026-12-14 13:05:00 note 5");
  EXPECT_EQ(LogPane().back(), "2026-12-14 13:05:00 note 1004");
}

// An error log that cannot be written is said once in the pane; the cycles,
// the records and the close go on, and once it can be written it gets every
// line it missed.
TEST_F(Unattended, ErrorLogThatCannotBeWrittenIsSaidOnceAndNothingElseStops) {
  const std::string errLog = WorkFile(KErrLogFileName);
  struct TCase {
    const char* name;
    std::function<void()> put;
    const char* reason;
  } cases[] = {
      {"a folder in its place", [&] { std::filesystem::create_directory(errLog); }, "Is a directory"},
      // Never written through: run as root, it could lead to any file.
      {"a link in its place", [&] { std::filesystem::create_symlink(WorkFile("elsewhere.txt"), errLog); },
       "is a symbolic link, which is not followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a run of its own; the previous case's window was never
    // closed, so its pending lines would be recovered into this log pane.
    std::filesystem::remove(WorkFile(std::string(KDataLogFileName) + KJournalSuffix));
    TLoopbackServer server(InTurn({Ok(ValidPage()), TLoopbackReply(TLoopbackServer::response(503, "")),
                                   TLoopbackReply(TLoopbackServer::response(404, "")), Ok(ValidPage())}));
    StartAt(server, "1");
    c.put();
    for (int n = 0; n < 5; ++n) Tick();
    EXPECT_EQ(F().liCycles, 5);
    EXPECT_EQ(Harvest().size(), 16u + 3u);
    EXPECT_TRUE(boxes.empty());
    // The 404 is the 503's kind, still open: one good fetch ends no trouble.
    ASSERT_EQ(LogPane().size(), 2u);
    EXPECT_NE(LogPane()[1].find("The error log cannot be written"), std::string::npos) << LogPane()[1];
    EXPECT_NE(LogPane()[1].find(c.reason), std::string::npos) << LogPane()[1];

    EXPECT_FALSE(std::filesystem::exists(WorkFile("elsewhere.txt")));
    std::filesystem::remove(errLog);
    Tick();
    EXPECT_EQ(Read(errLog), CrLf(LogPane()));
    DestroyTavloForms();
    std::filesystem::remove(errLog);
  }
}

// A page with a format code the program does not know, among good pages, its
// box left open by a user who is away: every good page still gives its
// record, the box's text is in the log pane and the error log, and a stop
// signal still ends the program at once.
TEST_F(Unattended, UnknownFormatBoxLeftOpenHoldsNoReadingBack) {
  TSavedSignals saved;
  const std::string unknown = PageWith("<!--unknown format-->", KDataLine);
  auto served = std::make_shared<std::atomic<int>>(0);
  auto good = std::make_shared<std::atomic<int>>(0);
  TLoopbackServer server([&, served, good](const std::string&) {
    const bool isGood = (*served)++ % 2 == 0;
    if (isGood) ++*good;
    return Ok(isGood ? ValidPage() : unknown);
  });
  StartAt(server, "1");
  F().show();
  CloseOnTerminationSignals(&F());
  onBox = [](const std::string&) { LeaveMessageBoxOpenForTests(); };
  F().Timer1->SetInterval(20);
  ASSERT_TRUE(WaitFor([&] { return *served >= 20; }));
  F().Timer1->SetEnabled(false);

  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "debug- 08 Sep 18: Unrecognized \"case\" value. 16a12a.");
  EXPECT_TRUE(ModalBoxOpen());
  std::vector<std::string> records;
  const std::string logged = FileExists(WorkFile("DtLgTavlo.txt")) ? DataLog() : "";
  for (const std::string& line : LinesOf(logged) + Harvest())
    if (line.starts_with("26c14n05,1,")) records.push_back(line);
  EXPECT_EQ(records.size(), static_cast<size_t>(good->load()));
  // The box's developer prefix is the box's own.
  EXPECT_GE(LogLinesWith(" Unrecognized \"case\""), 1);
  EXPECT_NE(ErrLog().find(" Unrecognized \"case\""), std::string::npos);
  EXPECT_EQ(ErrLog().find("debug- "), std::string::npos);

  const auto askedAt = TClock::now();
  ::raise(SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return !F().isVisible(); }, 5000));
  EXPECT_LT(MsSince(askedAt), 1000);
  EXPECT_FALSE(ModalBoxOpen());
  DestroyTavloForms();
  QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
  SetStopSignalledForTests(false);
}
