// A label draws its caption pixel for pixel as QLabel would, through caption
// changes, resizes and font changes, over a coloured background.
#include <gtest/gtest.h>

#include <QFont>
#include <QImage>
#include <QLabel>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "platform/Controls.h"
#include "support/Screen.h"

using namespace tavlo;

namespace {

// A window with a coloured background holding one label.
struct TBox {
  // The label must come from new: as a child of the window it is deleted with it, so the tests
  // never delete one themselves.
  explicit TBox(QLabel* label) : label(label) {
    window.setAutoFillBackground(true);
    QPalette p = window.palette();
    p.setColor(QPalette::Window, QColor(0xd4, 0xe8, 0xc0));
    window.setPalette(p);
    window.resize(360, 40);
    label->setParent(&window);
  }
  // grab() renders the window and its children off screen, so the window need not be shown first.
  QImage Shown() { return window.grab().toImage(); }
  QWidget window;
  QLabel* label;
};

// One row of the table: caption, geometry and dress go in that order to both labels; an empty
// dress sets nothing more.
struct TLook {
  const char* name;
  QString caption;
  QRect geometry;
  std::function<void(QLabel&)> dress;  // what else is set on both labels
};

// The style hint lets Qt pick a typewriter face where Courier New is not installed, and a size in
// pixels does not vary with the screen's dots per inch.
QFont Fixed13() {
  QFont f(QStringLiteral("Courier New"));
  f.setStyleHint(QFont::TypeWriter);
  f.setFixedPitch(true);
  f.setPixelSize(13);
  return f;
}

void Red(QLabel& l) {
  QPalette p = l.palette();
  // Without a colour group, setColor() changes the role in all of them, so a disabled label would
  // turn red too.
  p.setColor(QPalette::WindowText, Qt::red);
  l.setPalette(p);
}

TEST(LabelLook, CaptionsDrawLikeQLabels) {
  const TLook looks[] = {
      {"counter", "Cycles: 12345", QRect(30, 10, 120, 17), {}},
      {"even height", "Cycles: 12345", QRect(30, 10, 120, 16), {}},
      {"taller box", "Watched page", QRect(5, 2, 200, 31), {}},
      {"box lower than text", "Watched page", QRect(5, 10, 200, 8), {}},
      {"text wider than box", "Tavlo reads one watched page every few cycles and keeps its readings.",
       QRect(8, 12, 150, 17), {}},
      {"Latin-1 letters", QString::fromLatin1("Temp \xb0" "C, \xb5s, caf\xe9"), QRect(8, 12, 200, 17), {}},
      {"fixed font", "HTTP/1.0 client: libcurl", QRect(8, 12, 250, 17), [](QLabel& l) { l.setFont(Fixed13()); }},
      {"bold and coloured", "Cycles: 7", QRect(8, 12, 250, 20),
       [](QLabel& l) {
         QFont f = l.font();
         f.setBold(true);
         f.setPointSizeF(11.5);
         l.setFont(f);
         Red(l);
       }},
      // Drawn by QLabel itself.
      {"disabled", "Cycles: 3", QRect(8, 12, 120, 17), [](QLabel& l) { l.setEnabled(false); }},
      {"mnemonic sign", "Save && quit", QRect(8, 12, 120, 17), {}},
      {"right aligned", "Cycles: 3", QRect(8, 12, 120, 17), [](QLabel& l) { l.setAlignment(Qt::AlignRight); }},
      {"two lines", "one\ntwo", QRect(8, 2, 120, 34), {}},
      {"empty", "", QRect(8, 12, 120, 17), {}},
  };
  for (const TLook& look : looks) {
    auto* ours = new TLabel(nullptr, "ours", "");
    auto* theirs = new QLabel;
    // QLabel would otherwise guess from the caption whether it is rich text.
    theirs->setTextFormat(Qt::PlainText);
    TBox a(ours), b(theirs);
    for (QLabel* l : {static_cast<QLabel*>(ours), theirs}) {
      l->setText(look.caption);
      l->setGeometry(look.geometry);
      if (look.dress) look.dress(*l);
    }
    const QImage shown = a.Shown();
    EXPECT_EQ(shown, b.Shown()) << look.name;
    // Two blank pictures would also be equal, so a caption must differ from a window with a bare
    // QLabel; the empty caption is exempt, as it draws nothing.
    if (!look.caption.isEmpty()) {
      EXPECT_NE(shown, TBox(new QLabel).Shown()) << look.name << ": nothing drawn";
    }
  }
}

// The same two labels live through every change, so anything kept from an earlier drawing shows up
// as a difference from the QLabel.
TEST(LabelLook, DrawsTheNewCaptionFontAndSizeAfterAChange) {
  auto* ours = new TLabel(nullptr, "ours", "Cycles: 1");
  auto* theirs = new QLabel("Cycles: 1");
  theirs->setTextFormat(Qt::PlainText);
  TBox a(ours), b(theirs);
  const std::function<void(QLabel&)> changes[] = {
      [](QLabel& l) { l.setGeometry(30, 10, 120, 17); },
      [](QLabel& l) { l.setText("Cycles: 2"); },
      [](QLabel& l) { l.setText("Cycles: 1000"); },
      [](QLabel& l) { l.setGeometry(40, 8, 160, 30); },
      [](QLabel& l) { l.setFont(Fixed13()); },
      [](QLabel& l) { Red(l); },
      [](QLabel& l) { l.setText("Cycles: 1001"); },
  };
  QImage before = a.Shown();
  int step = 0;
  for (const auto& change : changes) {
    change(*ours);
    change(*theirs);
    const QImage shown = a.Shown();
    EXPECT_EQ(shown, b.Shown()) << "after change " << step;
    // A step has to alter pixels, even if only the last digit, as from 1000 to 1001; otherwise
    // both labels could stand still and still agree.
    EXPECT_NE(shown, before) << "change " << step << " not shown";
    before = shown;
    ++step;
  }
}

}  // namespace

// The largest difference of one colour channel between two pictures of the
// same size (256 when the sizes differ).
int Difference(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return 256;
  int most = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      most = std::max({most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
    }
  return most;
}

// A link label is drawn from a picture of itself: the pixels QLabel draws,
// over any background, before and after its text, size or colour change. A
// letter's edge blended once into the picture and once onto the window may
// round one level apart.
TEST(LabelLook, ALinkDrawsLikeAQLabel) {
  auto* ours = new TLabel(nullptr, "laHistory", "");
  auto* theirs = new QLabel;
  TBox a(ours), b(theirs);
  const std::function<void(QLabel&)> changes[] = {
      [](QLabel& l) { l.setText("<a href=\"history\">History: open the chart of this log</a>"); },
      [](QLabel& l) { l.setGeometry(20, 10, 200, 17); },
      [](QLabel& l) { l.setText("<a href=\"history\">History</a> and <b>more</b>"); },
      [](QLabel& l) { Red(l); },
      [](QLabel& l) { l.setFont(Fixed13()); },
      [](QLabel& l) { l.setEnabled(false); },
  };
  for (QLabel* l : {static_cast<QLabel*>(ours), theirs}) {
    l->setTextFormat(Qt::RichText);
    l->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    l->setGeometry(8, 12, 300, 17);
  }
  int step = 0;
  for (const auto& change : changes) {
    change(*ours);
    change(*theirs);
    const QImage drawn = a.Shown();
    EXPECT_LE(Difference(drawn, b.Shown()), 1) << "after change " << step;
    EXPECT_NE(drawn, TBox(new QLabel).Shown()) << "nothing drawn after change " << step;
    EXPECT_EQ(a.Shown(), drawn) << "drawn again from the picture, after change " << step;
    ++step;
  }
}

// Painted again in a narrow strip only (a scroll bar changing under it), a
// caption shows what a whole repaint shows.
TEST(LabelLook, APartRepaintedShowsWhatAWholeRepaintShows) {
  auto* ours = new TLabel(nullptr, "laSynapseURL", "HTTP/1.0: own client; libcurl for names and https, https://curl.se/libcurl/");
  TBox box(ours);
  box.window.resize(560, 40);
  ours->setGeometry(8, 12, 529, 17);
  ASSERT_TRUE(tavlo::test::ShowAndSettle(&box.window));
  const QImage whole = tavlo::test::OnScreen(&box.window);
  for (int x : {0, 37, 98, 250, 514}) {
    tavlo::test::TPaintLog painted(ours);
    ours->repaint(QRect(x, 0, 15, 17));
    ASSERT_EQ(painted.regions.size(), 1u);
    EXPECT_EQ(painted.regions[0].boundingRect(), QRect(x, 0, 15, 17));
    EXPECT_EQ(tavlo::test::OnScreen(&box.window), whole) << "strip at " << x;
  }
}

// On screen, a counter's caption is set from pictures of its letters once
// the first few have been compared with Qt's: each new count still shows
// what QLabel shows.
TEST(LabelLook, ACounterOnScreenShowsWhatQLabelShows) {
  auto* ours = new TLabel(nullptr, "laCycles", "Cycles: 0");
  auto* theirs = new QLabel("Cycles: 0");
  theirs->setTextFormat(Qt::PlainText);
  TBox a(ours), b(theirs);
  for (QLabel* l : {static_cast<QLabel*>(ours), theirs}) l->setGeometry(30, 10, 120, 17);
  ASSERT_TRUE(tavlo::test::ShowAndSettle(&a.window));
  ASSERT_TRUE(tavlo::test::ShowAndSettle(&b.window));
  for (int n = 1; n <= 24; ++n) {
    const std::string caption = "Cycles: " + std::to_string(n * 419);
    ours->SetCaption(caption);
    theirs->setText(QString::fromStdString(caption));
    tavlo::test::Settle();
    EXPECT_EQ(tavlo::test::OnScreen(&a.window), tavlo::test::OnScreen(&b.window)) << caption;
  }
}
