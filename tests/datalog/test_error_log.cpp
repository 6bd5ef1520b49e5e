// The error log on its own, without a window: repeats of a kind are
// collapsed, the file stays within two files of a megabyte, and a file that
// cannot be written keeps its lines waiting, bounded, without raising.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "datalog/ErrorLog.h"
#include "platform/FileSystem.h"
#include "support/TempDir.h"

using namespace tavlo;
using namespace tavlo::test;

namespace {

TDateTime At(int second) { return TDateTime(QDate(2026, 12, 16), QTime(6, 0)).addSecs(second); }

// The same in UTC, which a month of cycles reads much faster.
TDateTime UtcAt(int second) { return TDateTime(QDate(2026, 12, 16), QTime(6, 0), Qt::UTC).addSecs(second); }

// A note of a kind of its own.
TNote Named(const std::string& text, const std::string& kind) {
  TNote n;
  n.text = text;
  n.kind = kind;
  return n;
}

struct ErrorLog : ::testing::Test {
  TempDir dir;
  TErrorLog log{dir.file("ErrLgTavlo.txt"), dir.file("ErrLgTavlo.1.txt")};
  std::vector<std::string> shown;
  void SetUp() override {
    log.OnLine = [this](const std::string& line) { shown.push_back(line); };
  }
};

}  // namespace

TEST_F(ErrorLog, RepeatsAreCountedAndSaidWhenSomethingElseHappens) {
  log.Note("Could not fetch x: connection refused", At(0), true);
  for (int s = 6; s <= 24; s += 6) log.Note("Could not fetch x: connection refused", At(s), true);
  log.EndFetchFailure(At(30));  // the device answered
  log.Note("Error: bad field", At(36));
  log.Note("Error: bad field", At(42));
  log.EndKind("error: Error: bad field", At(48));
  log.Settle(At(600));  // not yet ten minutes of answers
  log.Settle(At(630));
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "2026-12-16 06:00:00 Could not fetch x: connection refused",
                       "2026-12-16 06:00:36 Error: bad field",
                       "2026-12-16 06:00:48 same again 1 time until 2026-12-16 06:00:42",
                       "2026-12-16 06:10:30 same again 4 times until 2026-12-16 06:00:24, the last: Could not fetch "
                       "x: connection refused",
                       "2026-12-16 06:10:30 The device answers again: no failed fetch for 10 min; 5 fetches failed "
                       "from 2026-12-16 06:00:00 to 2026-12-16 06:00:24",
                   }));
  EXPECT_EQ(log.WriteToFile(), "");
  std::string file;
  for (const std::string& line : shown) file += line + "\r\n";
  EXPECT_EQ(ReadFileBytes(dir.file("ErrLgTavlo.txt")), file);
  EXPECT_EQ(log.Waiting(), 0u);
}

// A device that answers only now and then: the failures stay one trouble
// until it has answered for ten minutes, whatever good fetches come between
// them. Every 6 s a fetch, the cases giving which of them fail.
TEST_F(ErrorLog, FetchFailuresEndOnlyAfterTenMinutesOfAnswers) {
  struct TCase {
    const char* what;
    int failingMinutes;            // how long the device fails as the pattern says
    std::function<bool(int)> fails;  // whether fetch n fails
    std::vector<std::string> why;  // the reasons, taking turns
    size_t mostLines;
  };
  const TCase cases[] = {
      {"4 of 5 fail, one way", 10, [](int n) { return n % 5 != 4; }, {"timed out after 30000 ms"}, 4},
      {"4 of 5 fail, two ways", 10, [](int n) { return n % 5 != 4; },
       {"connection refused", "unknown transfer coding: \"x-12\""}, 6},
      {"the Transfer-Encoding value changes each time", 10, [](int n) { return n % 5 != 4; },
       {"unknown transfer coding: \"x-#\""}, 4},
      {"1 of 2 fail for an hour and more", 70, [](int n) { return n % 2 == 0; }, {"connection refused"}, 6},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    TErrorLog l(d.file("ErrLgTavlo.txt"), d.file("ErrLgTavlo.1.txt"));
    int failed = 0, n = 0;
    const int last = c.failingMinutes * 10;
    for (; n < last + 200; ++n) {
      const TDateTime t = At(6 * n);
      if (n < last && c.fails(n)) {
        std::string why = c.why[static_cast<size_t>(failed) % c.why.size()];
        if (const size_t hash = why.find('#'); hash != std::string::npos) why.replace(hash, 1, std::to_string(n));
        l.Note("Could not fetch http://127.0.0.1/index.htm: " + why, t, true);
        ++failed;
      } else if (l.FetchFailureIsLast()) {
        l.EndFetchFailure(t);
      }
      // Each cycle ends with the error log's own step.
      if (l.HasOpenKinds()) l.Settle(t);
    }
    const std::vector<std::string> lines(l.Lines().begin(), l.Lines().end());
    EXPECT_LE(lines.size(), c.mostLines) << ::testing::PrintToString(lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("The device answers again: no failed fetch for 10 min; " + std::to_string(failed) +
                                " fetches failed from 2026-12-16 06:00:00"),
              std::string::npos)
        << lines.back();
    EXPECT_FALSE(l.HasOpenKinds());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& x) { return x.find("answers again") != std::string::npos; }),
              1);
  }
}

// Device text counts as quoted whatever its quotes, and numbers as numbers:
// a changing value leaves the kind as it is; an apostrophe quotes nothing.
TEST(ErrorLogKinds, DeviceTextIsQuotedWhateverItsQuotes) {
  const std::pair<std::string, std::string> same[] = {
      {"unknown transfer coding: \"gzip\"", "unknown transfer coding: \"x-17\""},
      {"bad value \xE2\x80\x9C" "14 h\xE2\x80\x9D here", "bad value \xE2\x80\x9C" "n/a\xE2\x80\x9D here"},
      {"bad value \xAB" "abc\xBB", "bad value \xAB" "d\xBB"},
      {"bad value 'abc' here", "bad value 'x y' here"},
      {"the device's page 'a'", "the device's page 'bcd'"},
  };
  for (const auto& [a, b] : same) EXPECT_EQ(KindOfText(a), KindOfText(b)) << a << " / " << b;
  EXPECT_NE(KindOfText("the device's page"), KindOfText("the devices page"));
  EXPECT_NE(KindOfText("connection refused"), KindOfText("unknown transfer coding: \"x\""));
}

// At a megabyte the file becomes ErrLgTavlo.1.txt, replacing the older one,
// and a new file begins; no line is lost or written twice across the turn.
TEST_F(ErrorLog, FileTurnsOverAtAMegabyte) {
  WriteFileAtomically(dir.file("ErrLgTavlo.1.txt"), "the oldest\r\n");
  const std::string filler(200, 'x');
  int written = 0;
  while (!std::filesystem::exists(dir.file("ErrLgTavlo.1.txt")) ||
         ReadFileBytes(dir.file("ErrLgTavlo.1.txt")) == "the oldest\r\n") {
    log.Note(Named(std::to_string(written) + " " + filler, std::to_string(written)), At(0));
    ++written;
    ASSERT_EQ(log.WriteToFile(), "");
    ASSERT_LT(written, 100000);
  }
  const std::string old = ReadFileBytes(dir.file("ErrLgTavlo.1.txt"));
  const std::string now = ReadFileBytes(dir.file("ErrLgTavlo.txt"));
  EXPECT_GE(old.size(), KErrLogMaxBytes);
  EXPECT_LT(old.size(), KErrLogMaxBytes + 300);
  EXPECT_EQ(old.find("the oldest"), std::string::npos);
  EXPECT_EQ(old.substr(0, 22), "2026-12-16 06:00:00 0 ");
  EXPECT_EQ(now, "2026-12-16 06:00:00 " + std::to_string(written - 1) + " " + filler + "\r\n");
  // Later lines go on into the new file.
  log.Note(Named("next", "next"), At(1));
  EXPECT_EQ(log.WriteToFile(), "");
  EXPECT_EQ(ReadFileBytes(dir.file("ErrLgTavlo.txt")), now + "2026-12-16 06:00:01 next\r\n");
}

TEST_F(ErrorLog, UnwritableFileKeepsItsNewestLinesWaitingAndSaysWhy) {
  std::filesystem::create_directory(dir.file("ErrLgTavlo.txt"));
  for (int i = 0; i < KErrLogLinesKept + 10; ++i) log.Note(Named("note " + std::to_string(i), std::to_string(i)), At(0));
  const std::string why = log.WriteToFile();
  EXPECT_NE(why.find("Is a directory"), std::string::npos) << why;
  EXPECT_EQ(log.Waiting(), static_cast<size_t>(KErrLogLinesKept));
  EXPECT_EQ(log.Lines().size(), static_cast<size_t>(KErrLogLinesKept));

  std::filesystem::remove(dir.file("ErrLgTavlo.txt"));
  EXPECT_EQ(log.WriteToFile(), "");
  const std::string file = ReadFileBytes(dir.file("ErrLgTavlo.txt"));
  EXPECT_EQ(file.substr(0, 27), "2026-12-16 06:00:00 note 10");
  EXPECT_EQ(file.substr(file.size() - 11), "note 1009\r\n");
  EXPECT_EQ(log.Waiting(), 0u);
}

namespace {
struct TSaid {
  int second;
  std::string text;
  std::string kind = {};  // empty: made from the text
  bool fetchFailure = false;
};
}  // namespace

// What makes two messages one kind: the caller's name for it, or else the
// text with its numbers and quoted page text left out. Each case ends with
// the close, which counts out whatever is still open. The summary names the
// last text when it differs from the first, or when other lines stand
// between it and its first.
TEST_F(ErrorLog, RepeatsCollapseByKindKeepingTheFirstAndTheLastText) {
  const std::string fixed1 = "Error: \"14.3 h\" is not a valid fixed-point field (ddd.dd)";
  const std::string fixed2 = "Error: \"14.4 h\" is not a valid fixed-point field (ddd.dd)";
  const std::string integer = "Error: \"14.3 h\" is an invalid integer";
  const std::string copy = "The page copy was not kept (the reading was): Cannot open TmpFrmWeb.txt: Read-only file system";
  const std::string safe = "Readings are not kept safe from a crash until the next write to the data log: Read-only file system";
  const struct TCase {
    const char* name;
    std::vector<TSaid> said;
    std::vector<std::string> lines;  // after the stamp "2026-12-16 06:0"
  } cases[] = {
      {"the same text",
       {{0, "Could not fetch x: connection refused"}, {6, "Could not fetch x: connection refused"},
        {12, "Could not fetch x: connection refused"}},
       {"0:00 Could not fetch x: connection refused", "1:00 same again 2 times until 2026-12-16 06:00:12"}},
      {"a number that changes",
       {{0, "Could not fetch x: response cut short after 133825 ms, 160/161 bytes remaining"},
        {6, "Could not fetch x: response cut short after 90012 ms, 1/161 bytes remaining"},
        {12, "Could not fetch x: response cut short after 7 ms, 12/161 bytes remaining"}},
       {"0:00 Could not fetch x: response cut short after 133825 ms, 160/161 bytes remaining",
        "1:00 same again 2 times until 2026-12-16 06:00:12, the last: Could not fetch x: response cut short after 7 "
        "ms, 12/161 bytes remaining"}},
      {"quoted page text that changes",
       {{0, fixed1}, {6, fixed2}, {12, fixed1}},
       {"0:00 " + fixed1, "1:00 same again 2 times until 2026-12-16 06:00:12"}},
      {"different kinds stay apart", {{0, fixed1}, {6, integer}, {12, "Error: bad field"}},
       {"0:00 " + fixed1, "0:06 " + integer, "0:12 Error: bad field"}},
      {"two kinds taking turns, as a read-only folder's",
       {{0, copy}, {0, safe}, {6, copy}, {6, safe}, {12, copy}},
       {"0:00 " + copy, "0:00 " + safe, "1:00 same again 2 times until 2026-12-16 06:00:12, the last: " + copy,
        "1:00 same again 1 time until 2026-12-16 06:00:06, the last: " + safe}},
      {"a kind named by its caller",
       {{0, "No reading for channel 5 (Temp): no match", "channel:5"},
        {6, "No reading for channel 5 (Temp): pattern over its time", "channel:5"},
        {6, "No reading for channel 6 (Temp): no match", "channel:6"},
        {12, "No reading for channel 5 (Temp): no match", "channel:5"}},
       {"0:00 No reading for channel 5 (Temp): no match", "0:06 No reading for channel 6 (Temp): no match",
        "1:00 same again 2 times until 2026-12-16 06:00:12, the last: No reading for channel 5 (Temp): no match"}},
      {"a fetch failing now one way, now another: each way collapses",
       {{0, "Could not fetch x: connection refused", "", true}, {6, "Could not fetch x: not an HTTP response", "", true},
        {12, "Could not fetch x: connection refused", "", true}, {18, "Could not fetch x: not an HTTP response", "", true},
        {24, "Could not fetch x: connection refused", "", true}},
       {"0:00 Could not fetch x: connection refused", "0:06 Could not fetch x: not an HTTP response",
        "1:00 same again 2 times until 2026-12-16 06:00:24, the last: Could not fetch x: connection refused",
        "1:00 same again 1 time until 2026-12-16 06:00:18, the last: Could not fetch x: not an HTTP response"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    TErrorLog l(d.file("ErrLgTavlo.txt"), d.file("ErrLgTavlo.1.txt"));
    for (const TSaid& s : c.said) {
      TNote n;
      n.text = s.text;
      n.kind = s.kind;
      n.fetchFailure = s.fetchFailure;
      l.Note(n, At(s.second));
    }
    l.EndRepeat(At(60));
    std::vector<std::string> want;
    for (const std::string& line : c.lines) want.push_back("2026-12-16 06:0" + line);
    EXPECT_EQ(std::vector<std::string>(l.Lines().begin(), l.Lines().end()), want);
  }
}

// A trouble that goes on is said again every hour, so that whoever watches
// the log sees it is not over; one that stopped is counted out an hour
// after it was last heard of, and when it comes back it is written anew.
TEST_F(ErrorLog, AnOngoingTroubleIsSaidAgainHourlyAndAQuietOneIsCountedOut) {
  for (int s = 0; s <= 2 * 3600 + 600; s += 60) log.Note("Error: \"" + std::to_string(s) + "\" is no number", At(s));
  log.Settle(At(2 * 3600 + 660));  // not quiet for long enough yet
  log.Settle(At(3 * 3600 + 600));
  log.Note("Error: \"x\" is no number", At(4 * 3600));
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "2026-12-16 06:00:00 Error: \"0\" is no number",
                       "2026-12-16 07:00:00 same again 60 times until 2026-12-16 07:00:00, the last: Error: \"3600\" "
                       "is no number",
                       "2026-12-16 08:00:00 same again 60 times until 2026-12-16 08:00:00, the last: Error: \"7200\" "
                       "is no number",
                       "2026-12-16 09:10:00 same again 10 times until 2026-12-16 08:10:00, the last: Error: \"7800\" "
                       "is no number",
                       "2026-12-16 10:00:00 Error: \"x\" is no number",
                   }));
}

// A month of a steady fault at the default cadence: one channel that never
// reads (its quoted page text different every cycle) and a read-only folder
// whose two complaints take turns. It costs a few lines an hour, so a month
// of it stays in ErrLgTavlo.txt without turning it over.
TEST_F(ErrorLog, AMonthOfASteadyFaultFitsInTheErrorLog) {
  const int month = 30 * 24 * 3600;
  for (int s = 0; s < month; s += 6) {
    const TDateTime t = UtcAt(s);
    log.Note("No reading in the page from 127.0.0.1/index.htm for channel 5 (Temp): \"" + std::to_string(s % 977) +
                 " h\" is not a number",
             t);
    log.Note(s % 12 == 0 ? "The page copy was not kept (the reading was): Read-only file system"
                         : "Readings are not kept safe from a crash: Read-only file system",
             t);
    if (s % 3600 == 0) {
      ASSERT_EQ(log.WriteToFile(), "");
    }
  }
  log.EndRepeat(UtcAt(month));
  ASSERT_EQ(log.WriteToFile(), "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("ErrLgTavlo.1.txt")));
  const size_t bytes = ReadFileBytes(dir.file("ErrLgTavlo.txt")).size();
  EXPECT_LT(bytes, KErrLogMaxBytes);
  // Three kinds, each a line an hour.
  EXPECT_LE(shown.size(), 3u * (30 * 24 + 2));
  EXPECT_GE(shown.size(), 3u * 30 * 24);
}

// Headless, each line also goes to stderr as it is added, with the word of
// its kind instead of its time; device text is made visible before any of
// it is written, so a forged line cannot begin in the log or the terminal.
TEST_F(ErrorLog, EchoGetsEachLineWithItsWordAndNoControlCharacterGetsThrough) {
  std::FILE* echo = std::tmpfile();
  ASSERT_NE(echo, nullptr);
  log.EchoTo(echo);
  const std::string forged = "1\r2026-01-01 00:00:00 FORGED LINE \x1b[31m";
  log.Note("Could not fetch x: bad Content-Length \"" + forged + "\"", At(0), true);
  log.Note("Could not fetch x: bad Content-Length \"" + forged + "\"", At(6), true);
  log.EndKind("error: Could not fetch x: bad Content-Length \"\"", At(12));
  TNote notice;
  notice.text = "[Device] Insecure=1: the certificates of https devices are not checked.";
  notice.word = "notice";
  log.Note(notice, At(12));
  TNote alert;
  alert.text = "Alert: Temperature over 30 for 5 minutes";
  alert.word = "alert";
  log.Note(alert, At(18));
  log.Note("Error: \"x\" is an invalid integer", At(24));
  ASSERT_EQ(log.WriteToFile(), "");

  const std::string visible = "1\\r2026-01-01 00:00:00 FORGED LINE \\x1b[31m";
  std::rewind(echo);
  std::string said;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, echo)) said.append(buf, n);
  std::fclose(echo);
  EXPECT_EQ(said, "tavlo: error: Could not fetch x: bad Content-Length \"" + visible +
                      "\"\n"
                      "tavlo: error: same again 1 time until 2026-12-16 06:00:06\n"
                      "tavlo: notice: [Device] Insecure=1: the certificates of https devices are not checked.\n"
                      "tavlo: alert: Temperature over 30 for 5 minutes\n"
                      "tavlo: error: \"x\" is an invalid integer\n");
  const std::string file = ReadFileBytes(dir.file("ErrLgTavlo.txt"));
  EXPECT_EQ(file.substr(0, file.find("\r\n") + 2),
            "2026-12-16 06:00:00 Could not fetch x: bad Content-Length \"" + visible + "\"\r\n");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\r'), 5);
  EXPECT_EQ(file.find('\x1b'), std::string::npos);
}
