// The text pane as a list of lines: what goes in comes out byte for byte,
// files are split at every kind of line end and written with CR LF.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <functional>
#include <random>
#include <stdexcept>

#include "platform/Errors.h"
#include "platform/FileSystem.h"
#include "platform/Memo.h"
#include "platform/RunMode.h"
#include "support/TempDir.h"
#include "support/AppFixture.h"
#include "support/Screen.h"

using namespace tavlo;
using tavlo::test::TempDir;

namespace {
std::vector<std::string> Shown(const TMemo& m) {
  std::vector<std::string> out;
  for (int row = 0; row < m.Rows(); ++row) out.push_back(m.ShownLine(row).toStdString());
  return out;
}
}  // namespace

TEST(Memo, StartsWithItsNameAndClearsToNoLines) {
  TMemo m(nullptr, "meLog");
  ASSERT_EQ(m.Count(), 1);
  EXPECT_EQ(m.Get(0), "meLog");
  m.Clear();
  EXPECT_EQ(m.Count(), 0);
  EXPECT_TRUE(Shown(m).empty());
  EXPECT_THROW(m.Get(0), std::out_of_range);
}

TEST(Memo, AddGetDeleteKeepListAndWidgetInStep) {
  TMemo m(nullptr, "me");
  m.Clear();
  for (const char* s : {"a", "", "c", "d"}) m.Add(s);
  ASSERT_EQ(m.Count(), 4);
  EXPECT_EQ(m.Get(1), "");
  m.Delete(0);  // the queue end the flush takes from
  m.Delete(1);  // a middle line
  EXPECT_EQ(m.Lines(), (std::vector<std::string>{"", "d"}));
  EXPECT_EQ(Shown(m), m.Lines());
  m.Delete(1);
  m.Delete(0);
  EXPECT_EQ(m.Count(), 0);
  EXPECT_TRUE(Shown(m).empty());
  EXPECT_THROW(m.Delete(0), std::out_of_range);
  EXPECT_THROW(m.Get(-1), std::out_of_range);
  // The pane is usable again after running empty.
  m.Add("again");
  EXPECT_EQ(Shown(m), std::vector<std::string>{"again"});
}

// Every line of lists with empty lines in every place, deleted in turn: the
// screen must lose the same line the list loses, even when the line is empty.
TEST(Memo, DeletingAnyLineTakesThatLineOffTheScreen) {
  using L = std::vector<std::string>;
  for (const L& lines : {L{"a", "", "b"}, L{"", "a", ""}, L{"", ""}, L{"a", "b", ""}, L{"", "", "a"}}) {
    for (size_t i = 0; i < lines.size(); ++i) {
      TMemo m(nullptr, "me");
      m.Clear();
      for (const auto& l : lines) m.Add(l);
      m.Delete(static_cast<int>(i));
      L expected = lines;
      expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(i));
      const std::string what = testing::PrintToString(lines) + " without " + std::to_string(i);
      EXPECT_EQ(m.Lines(), expected) << what;
      EXPECT_EQ(Shown(m), expected) << what;
      EXPECT_EQ(static_cast<size_t>(m.Rows()), expected.size()) << what;
    }
  }
}

TEST(Memo, EightBitBytesComeBackUnchanged) {
  TMemo m(nullptr, "me");
  m.Clear();
  std::string all;
  for (int c = 1; c < 256; ++c)
    if (c != '\r' && c != '\n') all += static_cast<char>(c);
  const std::string withNul = std::string("a\0b", 3);
  m.Add(all);
  m.Add(withNul);
  EXPECT_EQ(m.Get(0), all);
  EXPECT_EQ(m.Get(1), withNul);
}

TEST(Memo, AddedLineWithLineBreakStaysOneLineOnScreen) {
  // A line handed over whole (for example a page line carrying a stray CR)
  // must not turn into two lines on screen, or later deletes would take the
  // wrong line off the screen. Its control characters show as escapes; the
  // list keeps the bytes.
  TMemo m(nullptr, "me");
  m.Clear();
  m.Add("one\rtwo");
  m.Add("three\nfour");
  m.Add("five \x1b[31mred\x1b[0m\tend");
  ASSERT_EQ(m.Count(), 3);
  EXPECT_EQ(Shown(m), (std::vector<std::string>{"one\\rtwo", "three\\nfour", "five \\x1b[31mred\\x1b[0m\tend"}));
  EXPECT_EQ(m.Get(0), "one\rtwo");
  m.Delete(0);
  EXPECT_EQ(m.Get(0), "three\nfour");
  EXPECT_EQ(Shown(m).size(), 2u);
  EXPECT_EQ(Shown(m).back(), "five \\x1b[31mred\\x1b[0m\tend");
}

TEST(Memo, LoadSplitsAtEveryLineEnd) {
  TempDir dir;
  const struct {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"a\n\rb", {"a", "", "b"}},          // LF then CR is two line ends
      {"a\r\r\nb\r\n\r\n", {"a", "", "b", ""}},
      {"\r\n", {""}},
      {std::string("x\0\xff\x80y\r\n", 6), {std::string("x\0\xff\x80y", 5)}},
  };
  for (const auto& c : cases) {
    WriteFileAtomically(dir.file("in.txt"), c.bytes);
    TMemo m(nullptr, "me");
    m.LoadFromFile(dir.file("in.txt"));
    EXPECT_EQ(m.Lines(), c.lines) << testing::PrintToString(c.bytes);
    EXPECT_EQ(static_cast<size_t>(m.Rows()), c.lines.size()) << testing::PrintToString(c.bytes);
  }
}

TEST(Memo, SaveEndsEveryLineWithCrLfAndRoundTrips) {
  TempDir dir;
  TMemo m(nullptr, "me");
  m.Clear();
  m.SaveToFile(dir.file("empty.txt"));
  EXPECT_EQ(ReadFileBytes(dir.file("empty.txt")), "");

  const std::string odd = std::string("\xe9\xff\x01 ", 4);
  for (const std::string& s : {std::string("first"), std::string(), odd, std::string(" last ")}) m.Add(s);
  m.SaveToFile(dir.file("out.txt"));
  EXPECT_EQ(ReadFileBytes(dir.file("out.txt")), "first\r\n\r\n" + odd + "\r\n last \r\n");

  TMemo back(nullptr, "back");
  back.LoadFromFile(dir.file("out.txt"));
  EXPECT_EQ(back.Lines(), m.Lines());
}

TEST(Memo, FailedLoadOrSaveRaisesAndKeepsTheLines) {
  TempDir dir;
  TMemo m(nullptr, "me");
  m.Clear();
  m.Add("kept");
  EXPECT_THROW(m.LoadFromFile(dir.file("absent.txt")), EInOutError);
  EXPECT_THROW(m.SaveToFile(dir.file("no/such/folder.txt")), EInOutError);
  EXPECT_EQ(m.Lines(), std::vector<std::string>{"kept"});
  EXPECT_EQ(Shown(m), std::vector<std::string>{"kept"});
}

TEST(Memo, ScrollsBothWaysAndDoesNotWrap) {
  TMemo m(nullptr, "me");
  m.resize(120, 80);
  m.Clear();
  m.Add(std::string(400, 'w'));
  for (int i = 0; i < 40; ++i) m.Add(std::to_string(i));
  m.show();
  QCoreApplication::processEvents();
  // The long line is one row, and the horizontal range reaches its end.
  EXPECT_EQ(m.Rows(), 41);
  EXPECT_GE(m.horizontalScrollBar()->maximum() + m.viewport()->width(),
            QFontMetrics(m.font()).horizontalAdvance(QString(400, 'w')));
  EXPECT_NE(m.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_NE(m.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_GT(m.horizontalScrollBar()->maximum(), 0);
  EXPECT_GT(m.verticalScrollBar()->maximum(), 0);
}

TEST(Memo, WhatTheUserTypesBecomesTheLines) {
  TMemo m(nullptr, "me");
  m.Clear();
  m.Add("host");
  m.moveCursor(QTextCursor::End);
  m.insertPlainText("name\nnext");
  EXPECT_EQ(m.Lines(), (std::vector<std::string>{"hostname", "next"}));
  m.selectAll();
  m.textCursor().removeSelectedText();
  EXPECT_EQ(m.Count(), 0);
}

// An undo in a pane the program fills must not take the program's lines
// away (the list would follow the screen and lose them); what the user typed
// can still be undone.
TEST(Memo, UndoTakesBackTypingButNotTheProgramsLines) {
  TempDir dir;
  WriteFileAtomically(dir.file("page.txt"), "p1\r\np2\r\n");
  TMemo m(nullptr, "me");
  m.Clear();
  m.Add("one");
  m.Add("two");
  m.Delete(0);
  m.LoadFromFile(dir.file("page.txt"));
  m.Add("three");
  const std::vector<std::string> programs = {"p1", "p2", "three"};
  m.undo();
  EXPECT_EQ(m.Lines(), programs);
  EXPECT_EQ(Shown(m), programs);

  m.moveCursor(QTextCursor::End);
  m.insertPlainText("!");
  EXPECT_EQ(m.Get(2), "three!");
  m.undo();
  EXPECT_EQ(m.Lines(), programs);
  EXPECT_EQ(Shown(m), programs);
}

// A bounded pane keeps its newest lines within its line cap and its byte
// cap; the newest line stays even when it alone is over the byte cap.
TEST(Memo, ABoundedPaneDropsItsOldestLinesByCountAndBytes) {
  const struct {
    const char* name;
    int maxLines;
    size_t maxBytes;
    std::vector<size_t> sizes;  // of the lines added, in order
    size_t kept;                // the newest lines that stay
  } cases[] = {
      {"line cap", 3, 1000, {1, 1, 1, 1, 1}, 3},
      {"byte cap", 100, 10, {4, 4, 4, 4}, 2},
      {"byte cap reached exactly", 100, 12, {4, 4, 4, 4}, 3},
      {"a line longer than the cap stays alone", 100, 10, {4, 4, 25}, 1},
      {"and goes once a newer line comes", 100, 10, {25, 4}, 1},
      {"the default byte cap", 5000, KMemoMaxBytes, {KMemoMaxBytes / 2, KMemoMaxBytes / 2, 1, 1}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemo m(nullptr, "me");
    m.Clear();
    m.SetMaxLines(c.maxLines, c.maxBytes);
    std::vector<std::string> added;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      added.push_back(std::string(c.sizes[i], static_cast<char>('a' + i)));
      m.Add(added.back());
    }
    const std::vector<std::string> expected(added.end() - static_cast<std::ptrdiff_t>(c.kept), added.end());
    EXPECT_EQ(m.Lines(), expected);
    size_t bytes = 0;
    for (const auto& l : expected) bytes += l.size();
    EXPECT_EQ(m.Bytes(), bytes);
    EXPECT_EQ(static_cast<size_t>(m.Rows()), c.kept);
  }

  // Thousands of drops keep the list and the screen in step.
  TMemo m(nullptr, "me");
  m.Clear();
  m.SetMaxLines(50);
  for (int i = 0; i < 3000; ++i) m.Add(std::to_string(i));
  ASSERT_EQ(m.Count(), 50);
  EXPECT_EQ(m.Get(0), "2950");
  EXPECT_EQ(Shown(m), m.Lines());
}

// Lines added or deleted several at once (a cycle's records, a flush) must
// leave the pane exactly as adding or deleting them one at a time would: the
// list, the screen, the bytes, the cap, what the journal hook hears, and the
// scroll bar's reach.
TEST(Memo, SeveralLinesAtOnceAreAsOneAtATime) {
  using L = std::vector<std::string>;
  const struct {
    const char* name;
    L before;
    L added;
    int maxLines;
    int deleted;  // from the front, afterwards
  } cases[] = {
      {"into an empty pane", {}, {"a", "b", "c"}, 0, 0},
      {"after lines, empty lines among them", {"x", ""}, {"", "b", ""}, 0, 2},
      {"a line break inside a line", {"x"}, {"a\r\nb", "c\n", "\rd"}, 0, 1},
      {"eight-bit bytes", {}, {"21.4 \xB0" "C", "\x80\xFF"}, 0, 0},
      {"one line", {"x"}, {"a"}, 0, 1},
      {"none", {"x"}, {}, 0, 0},
      {"over the line cap", {"x", "y"}, {"a", "b", "c", "d"}, 3, 0},
      {"deleting every line", {"x"}, {"a", "b"}, 0, 3},
      {"many lines, most deleted", {}, L(40, "reading"), 0, 37},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMemo one(nullptr, "one"), several(nullptr, "several");
    L toldOne, toldSeveral;
    for (TMemo* m : {&one, &several}) {
      m->resize(200, 120);
      m->show();
      m->Clear();
      if (c.maxLines > 0) m->SetMaxLines(c.maxLines);
      for (const auto& l : c.before) m->Add(l);
    }
    int edits = 0;
    one.OnAdding = [&](const std::string& l) { toldOne.push_back(l); };
    several.OnAdding = [&](const std::string& l) { toldSeveral.push_back(l); };
    several.OnUserEdit = [&] { ++edits; };
    for (const auto& l : c.added) one.Add(l);
    several.AddLines(c.added);
    QCoreApplication::processEvents();
    EXPECT_EQ(toldSeveral, toldOne);
    EXPECT_EQ(several.Lines(), one.Lines());
    EXPECT_EQ(Shown(several), Shown(one));
    EXPECT_EQ(several.Bytes(), one.Bytes());
    EXPECT_EQ(several.verticalScrollBar()->maximum(), one.verticalScrollBar()->maximum());

    for (int i = 0; i < c.deleted; ++i) one.Delete(0);
    several.DeleteFirst(c.deleted);
    EXPECT_EQ(several.Lines(), one.Lines());
    EXPECT_EQ(Shown(several), Shown(one));
    EXPECT_EQ(several.Rows(), one.Rows());
    EXPECT_EQ(several.Bytes(), one.Bytes());
    EXPECT_EQ(edits, 0);
  }

  // Asked to delete more lines than it holds, the pane deletes none.
  TMemo m(nullptr, "me");
  m.Clear();
  m.AddLines({"a", "b"});
  EXPECT_THROW(m.DeleteFirst(3), std::out_of_range);
  EXPECT_EQ(m.Lines(), (L{"a", "b"}));
  EXPECT_EQ(Shown(m), (L{"a", "b"}));
}

// A long line shows only its start; the list keeps every byte, also when
// the user types elsewhere in the pane.
TEST(Memo, ALongLineIsCutOnScreenButKeptWhole) {
  TMemo m(nullptr, "me");
  m.Clear();
  const std::string longLine = std::string(KMemoShownLineMax, 'x') + "tail";
  m.Add(longLine);
  m.Add("one\rtwo");
  m.Add("short");
  EXPECT_EQ(Shown(m)[0], std::string(KMemoShownLineMax, 'x'));
  m.moveCursor(QTextCursor::End);
  m.insertPlainText("!");
  EXPECT_EQ(m.Lines(), (std::vector<std::string>{longLine, "one\rtwo", "short!"}));
  EXPECT_EQ(m.Bytes(), longLine.size() + 7 + 6);
}

// A page of a valid head and then a million bare line feeds would be a
// million lines; the pane holds the first ones only.
TEST(Memo, LoadKeepsOnlyTheFirstLinesUpToTheLimit) {
  TempDir dir;
  const struct {
    std::string bytes;
    std::vector<std::string> first;
    int count;
  } cases[] = {
      {"a\r\nb\r\n" + std::string(1 << 20, '\n'), {"a", "b", ""}, 2000},
      {"a\r\nb\r\nc", {"a", "b", "c"}, 3},
      {std::string(1999, '\n') + "last", {"", "", ""}, 2000},
      {std::string(2000, '\n') + "beyond", {"", "", ""}, 2000},
  };
  for (const auto& c : cases) {
    WriteFileAtomically(dir.file("page.txt"), c.bytes);
    TMemo m(nullptr, "me");
    m.SetLoadLineLimit(2000);
    m.LoadFromFile(dir.file("page.txt"));
    ASSERT_EQ(m.Count(), c.count);
    EXPECT_EQ(std::vector<std::string>(m.Lines().begin(), m.Lines().begin() + 3), c.first);
    EXPECT_EQ(m.Rows(), c.count);
  }
  EXPECT_EQ(TMemo::SplitLines(std::string(1999, '\n') + "last", 2000).back(), "last");
}

TEST(Memo, TellsOfEachAddBeforeShowingItAndOfTyping) {
  TMemo m(nullptr, "me");
  m.Clear();
  std::vector<std::string> told;
  int countWhenTold = -1, edits = 0;
  m.OnAdding = [&](const std::string& line) {
    told.push_back(line);
    countWhenTold = m.Count();
  };
  m.OnUserEdit = [&] { ++edits; };
  m.Add("first");
  EXPECT_EQ(told, std::vector<std::string>{"first"});
  EXPECT_EQ(countWhenTold, 0);
  EXPECT_EQ(edits, 0);
  m.moveCursor(QTextCursor::End);
  m.insertPlainText("?");
  EXPECT_EQ(edits, 1);
  EXPECT_EQ(told.size(), 1u);
}

// A reload hands the widget only the lines that changed; whatever the old and
// the new lines are, the screen must end up showing exactly the new ones.
TEST(Memo, ReloadShowsTheNewLinesWhateverChanged) {
  using L = std::vector<std::string>;
  const struct {
    L before, after;
  } cases[] = {
      {{"a", "b", "c"}, {"a", "b", "c"}},        // unchanged
      {{"a", "b", "c"}, {"a", "X", "c"}},        // the data line changed
      {{"a", "b", "c"}, {"X", "b", "c"}},        // first
      {{"a", "b", "c"}, {"a", "b", "X"}},        // last
      {{"a", "b", "c"}, {"a", "b", ""}},         // last emptied
      {{"a", "b", "c"}, {"a", "", "c"}},         // middle emptied
      {{"a", "b", "c"}, {"a", "x", "y", "c"}},   // grew in the middle
      {{"a", "b", "c"}, {"a", "x", "b", "c"}},   // inserted in the middle
      {{"a", "b", "c"}, {"x", "a", "b", "c"}},   // inserted at the start
      {{"a", "b", "c"}, {"a", "b", "c", "x"}},   // appended
      {{"a", "b", "c"}, {"a", "b", "c", ""}},    // an empty line appended
      {{"a", "b", "c"}, {"a", "c"}},             // middle dropped
      {{"a", "b", "c"}, {"b", "c"}},             // first dropped
      {{"a", "b", "c"}, {"a", "b"}},             // last dropped
      {{"a", "b", "c"}, {"a"}},                  // tail dropped
      {{"a", "a", "a"}, {"a", "a"}},             // head and tail overlap
      {{"a", "a"}, {"a", "a", "a"}},
      {{"a", "b", "a"}, {"a"}},
      {{"a", "b", "c"}, {}},                     // emptied
      {{}, {"a", "b"}},                          // filled
      {{}, {""}},                                // an empty pane and one empty line look alike
      {{""}, {}},
      {{""}, {"", ""}},
      {{"", ""}, {""}},
      {{""}, {"a"}},
      {{"a"}, {""}},
  };
  TempDir dir;
  auto write = [&](const L& lines) {
    std::string bytes;
    for (const auto& l : lines) bytes += l + "\r\n";
    WriteFileAtomically(dir.file("page.txt"), bytes);
  };
  for (const auto& c : cases) {
    TMemo m(nullptr, "me");
    write(c.before);
    m.LoadFromFile(dir.file("page.txt"));
    write(c.after);
    m.LoadFromFile(dir.file("page.txt"));
    const std::string what = testing::PrintToString(c.before) + " -> " + testing::PrintToString(c.after);
    EXPECT_EQ(m.Lines(), c.after) << what;
    EXPECT_EQ(Shown(m), c.after) << what;
    EXPECT_EQ(static_cast<size_t>(m.Rows()), c.after.size()) << what;
  }

  // The same over long runs of reloads from a small alphabet, where repeats
  // and empty lines make the unchanged head and tail ambiguous.
  std::mt19937 random(20261214);
  TMemo m(nullptr, "me");
  m.Clear();
  const char* alphabet[] = {"", "a", "b"};
  for (int round = 0; round < 400; ++round) {
    L lines(random() % 6);
    for (auto& l : lines) l = alphabet[random() % 3];
    write(lines);
    m.LoadFromFile(dir.file("page.txt"));
    ASSERT_EQ(Shown(m), lines) << "round " << round;
    ASSERT_EQ(m.Lines(), lines) << "round " << round;
  }
}

TEST(Memo, ReloadWithOneLineChangedKeepsTheReadersPlace) {
  TempDir dir;
  std::vector<std::string> page;
  for (int i = 0; i < 100; ++i) page.push_back("line " + std::to_string(i));
  auto load = [&] {
    std::string bytes;
    for (const auto& l : page) bytes += l + "\r\n";
    WriteFileAtomically(dir.file("page.txt"), bytes);
  };
  TMemo m(nullptr, "me");
  m.resize(200, 100);
  m.show();
  load();
  m.LoadFromFile(dir.file("page.txt"));
  QCoreApplication::processEvents();
  m.verticalScrollBar()->setValue(50);
  page[5] = "a new reading";
  load();
  m.LoadFromFile(dir.file("page.txt"));
  QCoreApplication::processEvents();
  EXPECT_EQ(m.verticalScrollBar()->value(), 50);
  EXPECT_EQ(Shown(m), page);
}

// The raw-page pane of the program: a format-code line as far down as the
// settings allow, and its data line, are among the lines it keeps of a page
// that goes on with a megabyte of line feeds.
class RawPagePane : public tavlo::test::AppFixture {};

TEST_F(RawPagePane, KeepsTheFirstLinesOfAPageAndEveryLineTheSettingsCanPick) {
  Create();
  std::string page;
  for (int i = 1; i <= 254; ++i) page += "line " + std::to_string(i) + "\r\n";
  page += "<!--NeXtLiNe4QRXdf001-->\r\nABCD0123-22150,021.47,065.20\r\n" + std::string(1 << 20, '\n');
  WriteFileAtomically(WorkFile("TmpFrmWeb.txt"), page);
  TMemo& raw = *F().meRawFromDevice;
  raw.LoadFromFile(WorkFile("TmpFrmWeb.txt"));
  EXPECT_EQ(raw.Count(), KRawPageMaxLines);
  EXPECT_EQ(raw.Get(254), "<!--NeXtLiNe4QRXdf001-->");
  EXPECT_EQ(raw.Get(255), "ABCD0123-22150,021.47,065.20");
}

// Headless, a pane keeps its lines exactly as it would on a screen, and lays
// out none of them.
TEST(Memo, HeadlessKeepsTheLinesAndLaysOutNothing) {
  struct THeadless {
    THeadless() { SetHeadless(true); }
    ~THeadless() { SetHeadless(false); }
  } headless;
  TMemo memo(nullptr, "meTest");
  memo.resize(120, 40);
  memo.SetMaxLines(3);
  for (const char* l : {"one", "two", "three", "four"}) memo.Add(l);
  EXPECT_EQ(memo.Lines(), (std::vector<std::string>{"two", "three", "four"}));
  EXPECT_EQ(memo.verticalScrollBar()->maximum(), 0) << "no scroll range is worked out";
  memo.Delete(1);
  EXPECT_EQ(memo.Lines(), (std::vector<std::string>{"two", "four"}));
  EXPECT_EQ(memo.Bytes(), 7u);
  memo.LoadFromText("a\r\nb\nc");
  EXPECT_EQ(memo.Lines(), (std::vector<std::string>{"a", "b", "c"}));
  memo.Delete(0);
  memo.Delete(0);
  memo.Delete(0);
  EXPECT_EQ(memo.Count(), 0);
  memo.Add("x");
  memo.Clear();
  EXPECT_EQ(memo.Count(), 0);
}

// ---- what a user does with a pane: scroll, select, copy, type ----

namespace {
// A pane of 200 by 100 pixels in a window of its own, with a box beside it
// to take the focus away.
struct TUserPane {
  TUserPane() {
    window.resize(300, 130);
    pane = new TMemo(&window, "me");
    pane->setGeometry(10, 10, 200, 100);
    pane->Clear();
    other = new QLineEdit(&window);
    other->setGeometry(220, 10, 70, 24);
  }
  int RowHeight() const { return QFontMetrics(pane->font()).lineSpacing(); }
  // A point inside the `row`th row in sight, just after the first `col`
  // characters of `text` (the line shown there).
  QPoint At(int row, const QString& text, int col) const {
    const int x = 4 + static_cast<int>(std::ceil(QFontMetricsF(pane->font()).horizontalAdvance(text.left(col)))) + 1;
    return QPoint(x, 4 + row * RowHeight() + RowHeight() / 2);
  }
  // The word under the last full row in sight, as a double click takes it.
  std::string WordInLastRow() {
    const int rows = (pane->viewport()->height() - 8) / RowHeight();
    const QPoint p(8, 4 + (rows - 1) * RowHeight() + RowHeight() / 2);
    QTest::mouseDClick(pane->viewport(), Qt::LeftButton, {}, p);
    return pane->SelectedText().toStdString();
  }
  QScrollBar& V() { return *pane->verticalScrollBar(); }
  QWidget window;
  TMemo* pane;
  QLineEdit* other;
};
}  // namespace

// Every line of a long pane can be scrolled to, the last one included, and
// what is drawn where the user points is that line.
TEST(MemoUser, APaneOfFiveThousandLinesScrollsToItsLastLine) {
  TUserPane w;
  std::vector<std::string> lines;
  for (int i = 0; i < 5000; ++i) lines.push_back("reading" + std::to_string(i));
  w.pane->AddLines(lines);
  ASSERT_TRUE(tavlo::test::ShowAndSettle(&w.window));
  EXPECT_EQ(w.V().value(), 0) << "a pane that does not follow its end stays where it was";
  w.V().setValue(w.V().maximum());
  tavlo::test::Settle();
  EXPECT_EQ(w.WordInLastRow(), "reading4999");
  w.V().setValue(w.V().maximum() / 2);
  tavlo::test::Settle();
  EXPECT_EQ(tavlo::test::OnScreen(&w.window), tavlo::test::FullyRepainted(&w.window));
}

// The readings pane shows its newest line as lines arrive, also once it is
// full and drops its oldest; scrolled up by the user it stays on the lines
// they are reading, and scrolled back to the end it follows again. What is on
// screen is what a full repaint shows after every step.
TEST(MemoUser, APaneThatFollowsItsEndShowsItsNewestLineUnlessScrolledUp) {
  TUserPane w;
  w.pane->SetFollowsEnd(true);
  w.pane->SetMaxLines(5000);
  ASSERT_TRUE(tavlo::test::ShowAndSettle(&w.window));
  int next = 0;
  const auto add = [&](int n, bool atOnce) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) lines.push_back("line" + std::to_string(next++));
    if (atOnce)
      w.pane->AddLines(lines);
    else
      for (const auto& l : lines) w.pane->Add(l);
    tavlo::test::Settle();
  };
  const auto screenIsRight = [&](const char* step) {
    SCOPED_TRACE(step);
    tavlo::test::Settle();
    EXPECT_EQ(tavlo::test::OnScreen(&w.window), tavlo::test::FullyRepainted(&w.window));
  };
  add(3, false);
  EXPECT_EQ(w.V().maximum(), 0);
  add(20, false);
  EXPECT_EQ(w.V().value(), w.V().maximum());
  screenIsRight("one at a time past the bottom");
  EXPECT_EQ(w.WordInLastRow(), "line22");
  add(3, true);
  screenIsRight("several at once");
  EXPECT_EQ(w.WordInLastRow(), "line25");
  add(1, false);
  screenIsRight("one more");
  add(4980, true);
  add(2, false);
  ASSERT_EQ(w.pane->Count(), 5000);
  screenIsRight("full: the oldest lines go as the newest come");
  EXPECT_EQ(w.WordInLastRow(), "line5008");

  // Scrolled up: the lines in sight stay, though the oldest go.
  w.V().setValue(w.V().maximum() - 20);
  tavlo::test::Settle();
  const std::string reading = w.WordInLastRow();
  add(5, false);
  screenIsRight("scrolled up");
  EXPECT_EQ(w.WordInLastRow(), reading);
  EXPECT_LT(w.V().value(), w.V().maximum());
  // Back at the end, the pane follows again.
  w.V().setValue(w.V().maximum());
  add(1, false);
  screenIsRight("following again");
  EXPECT_EQ(w.WordInLastRow(), "line" + std::to_string(next - 1));
}

TEST(MemoUser, TheMouseSelectsAcrossLinesAndCtrlCCopiesTheSelection) {
  TUserPane w;
  for (const char* l : {"alpha", "bravo", "charlie", "delta"}) w.pane->Add(l);
  ASSERT_TRUE(tavlo::test::ShowAndSettle(&w.window));
  QWidget* view = w.pane->viewport();
  QTest::mousePress(view, Qt::LeftButton, {}, w.At(1, "bravo", 2));
  QTest::mouseMove(view, w.At(2, "charlie", 4));
  QTest::mouseMove(view, w.At(3, "delta", 1));
  QTest::mouseRelease(view, Qt::LeftButton, {}, w.At(3, "delta", 1));
  EXPECT_EQ(w.pane->SelectedText().toStdString(), "avo\ncharlie\nd");
  EXPECT_TRUE(w.pane->hasFocus());
  QApplication::clipboard()->clear();
  QTest::keyClick(w.pane, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "avo\ncharlie\nd");
  tavlo::test::Settle();
  EXPECT_EQ(tavlo::test::OnScreen(&w.window), tavlo::test::FullyRepainted(&w.window)) << "the selection is drawn";

  // The selection stays with its lines when the lines before it go (a
  // flush), and nothing is typed by copying.
  w.pane->DeleteFirst(1);
  tavlo::test::Settle();
  EXPECT_EQ(w.pane->SelectedText().toStdString(), "avo\ncharlie\nd");
  EXPECT_FALSE(w.pane->Editing());

  QTest::keyClick(w.pane, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(w.pane, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "bravo\ncharlie\ndelta");
  EXPECT_EQ(w.pane->Lines(), (std::vector<std::string>{"bravo", "charlie", "delta"}));
}

// Typing in the pane brings in the editor at the place clicked; what is typed
// becomes the lines, the pane's owner hears of it, the program's lines that
// arrive meanwhile are not lost, and the editor goes when the focus moves on.
// A read-only pane takes no typing.
TEST(MemoUser, TypingReachesTheLinesAndOnUserEditAndTheEditorGoesWithTheFocus) {
  TUserPane w;
  for (const char* l : {"26c14n05,1,-2215,    0", "26c14n05,1,-2214,    1"}) w.pane->Add(l);
  int edits = 0;
  w.pane->OnUserEdit = [&] { ++edits; };
  ASSERT_TRUE(tavlo::test::ShowAndSettle(&w.window));
  QTest::mouseClick(w.pane->viewport(), Qt::LeftButton, {}, w.At(1, "26c14n05,1,-2214,    1", 17));
  QTest::keyClicks(w.pane, "99");
  EXPECT_TRUE(w.pane->Editing());
  EXPECT_EQ(w.pane->Get(1), "26c14n05,1,-2214,99    1");
  EXPECT_EQ(edits, 2);
  w.pane->Add("26c14n05,1,-2213,    2");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
  EXPECT_EQ(w.pane->Lines(), (std::vector<std::string>{"26c14n05,1,-2215,    0", "26c14n05,1,-2214,9    1",
                                                       "26c14n05,1,-2213,    2"}));
  EXPECT_EQ(edits, 3);

  w.other->setFocus(Qt::TabFocusReason);
  tavlo::test::Settle();
  EXPECT_FALSE(w.pane->Editing());
  EXPECT_EQ(w.pane->ShownLine(1).toStdString(), "26c14n05,1,-2214,9    1");
  EXPECT_EQ(tavlo::test::OnScreen(&w.window), tavlo::test::FullyRepainted(&w.window));
  EXPECT_EQ(w.pane->Count(), 3);

  w.pane->setReadOnly(true);
  w.pane->setFocus();
  QTest::keyClicks(w.pane, "x");
  EXPECT_FALSE(w.pane->Editing());
  EXPECT_EQ(w.pane->Get(1), "26c14n05,1,-2214,9    1");
  EXPECT_EQ(edits, 3);
}

// A line that brings a scroll bar, or takes one away, resizes the rows'
// area: the screen is right as soon as the events of that change have run.
TEST(MemoUser, ALineThatBringsABarLeavesTheScreenRight) {
  TUserPane w;
  ASSERT_TRUE(tavlo::test::ShowAndSettle(&w.window));
  const int rows = (w.pane->viewport()->height() - 8) / w.RowHeight();
  for (int i = 0; i < rows; ++i) w.pane->Add("line " + std::to_string(i));
  tavlo::test::Settle();
  ASSERT_FALSE(w.V().isVisible());
  const std::function<void()> steps[] = {
      [&] { w.pane->Add("one line too many"); },
      [&] { w.pane->Add(std::string(300, 'w')); },
      [&] { w.pane->Clear(); },
  };
  for (const auto& step : steps) {
    step();
    tavlo::test::Settle();
    EXPECT_EQ(tavlo::test::OnScreen(&w.window), tavlo::test::FullyRepainted(&w.window))
        << "bars " << w.V().isVisible() << w.pane->horizontalScrollBar()->isVisible();
  }
  EXPECT_FALSE(w.V().isVisible());
}
