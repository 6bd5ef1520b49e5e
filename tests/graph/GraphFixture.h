#pragma once
// The program's windows with the strip chart read back pixel by pixel.
#include <QCoreApplication>
#include <QDate>
#include <QEvent>
#include <QTime>
#include <map>
#include <string>
#include <utility>

#include "platform/FileSystem.h"
#include "support/Activate.h"
#include "support/AppFixture.h"

namespace tavlo::test {

using Pixels = std::map<std::pair<int, int>, TColor>;

inline constexpr TColor kWhite = 0xFFFFFF;
inline constexpr TColor kGrey = 0x808080;
inline constexpr TColor kMagenta = 0xFF00FF;
inline constexpr TColor kBlue = 0xFF0000;
inline constexpr TColor kGreen = 0x008000;
// What Column() gives for a column that is not one colour top to bottom.
inline constexpr TColor kMixed = 0xFF000000;

// A time of day in December 2026.
inline TDateTime At(int hh, int mm, int day = 14) { return TDateTime(QDate(2026, 12, day), QTime(hh, mm)); }

class GraphFixture : public AppFixture {
protected:
  TImage& Im() { return *G().imGraph; }
  TColor Px(int x, int y) { return Im().Canvas().Pixel(x, y); }

  // Every pixel of the picture that is not white.
  Pixels Drawn() {
    Pixels out;
    const QImage& pic = Im().Picture();
    for (int y = 0; y < pic.height(); ++y)
      for (int x = 0; x < pic.width(); ++x)
        if (Px(x, y) != kWhite) out[{x, y}] = Px(x, y);
    return out;
  }

  // The colour of a whole column, or kMixed.
  TColor Column(int x) {
    const TColor c = Px(x, 0);
    for (int y = 1; y < Im().Picture().height(); ++y)
      if (Px(x, y) != c) return kMixed;
    return c;
  }

  // Creates the windows with the clock at `t` (the time bars take their
  // starting point from it) and activates the main window.
  void StartAt(const TDateTime& t) {
    SetClock(t);
    Start();
  }

  // Every access fails at once and without the network: with no host
  // nothing is asked, and the page copy it reloads exists but is empty.
  void NoHost() {
    F().eLoadFromIPAddr->SetText("");
    WriteFileAtomically(WorkFile("TmpFrmWeb.txt"), "");
  }

  // One polling cycle at clock time `t`.
  void TickAt(const TDateTime& t) {
    SetClock(t);
    Tick();
  }

  static void Activate(QWidget* w) { test::Activate(w); }

  void SetDebugSpeed(bool on) { F().cbOperationSpeed->setChecked(on); }
};

}  // namespace tavlo::test
