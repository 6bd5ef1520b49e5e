// Clock changes, scrolling and the six-hour and midnight bars.
#include <QRect>

#include "app/tavlo_graph_u1.h"
#include "app/tavlou1.h"

namespace tavlo {

// The flags say whether a bar has already been drawn, so they start true except just after the
// hour. A start at 13:07 waits for the next change of hour; one at 12:03 still owes the 12 o'clock
// bar, and one at 00:03 owes the midnight bar too.
void TTavloF1::InitBoDoSincesEtc() {
  dtTmp = Now();
  wDtDay = static_cast<uint16_t>(dtTmp.date().day());
  wDtHH = static_cast<uint16_t>(dtTmp.time().hour());
  wDtMM = static_cast<uint16_t>(dtTmp.time().minute());
  bCurrDay = static_cast<uint8_t>(wDtDay);
  bCurrHH = static_cast<uint8_t>(wDtHH);
  boMidnightBarDoneToday = true;
  boHHBarDoneThisHH = true;
  if (wDtMM < 5) {
    boHHBarDoneThisHH = false;
    if (wDtHH == 0) boMidnightBarDoneToday = false;
  }
}

void TTavloF1::UpdateBoDoSincesEtc() {
  dtTmp = Now();
  dtNowish = dtTmp;
  wDtDay = static_cast<uint16_t>(dtTmp.date().day());
  wDtHH = static_cast<uint16_t>(dtTmp.time().hour());
  wDtMM = static_cast<uint16_t>(dtTmp.time().minute());
  // Both comparisons need the day and hour of the last call, so they come before bCurrDay and
  // bCurrHH are overwritten.
  if (bCurrDay != wDtDay) boMidnightBarDoneToday = false;
  if (bCurrHH != wDtHH) boHHBarDoneThisHH = false;
  bCurrDay = static_cast<uint8_t>(wDtDay);
  bCurrHH = static_cast<uint8_t>(wDtHH);
}

bool TTavloF1::BoShouldScroll() { return boDebugMode || liCycles % 240 == 0; }

void TTavloF1::ScrollGraphPrepNewLines() {
  TImage* im = Tavlo_graph_f1->imGraph;
  TCanvas& canvas = im->Canvas();
  const QRect RectSource(1, 0, iGraphWidth - 1, iGraphHeight);
  const QRect RectDest(0, 0, iGraphWidthM1, iGraphHeight);
  canvas.CopyRect(RectDest, RectSource);
  auto barLine = [&](TColor c) {
    canvas.SetPenColor(c);
    canvas.MoveTo(iGraphWidthM1, 0);
    canvas.LineTo(iGraphWidthM1, iGraphHeight);
  };
  // The copy leaves the old pixels in the last column, so it is cleared first. The midnight bar is
  // drawn last and covers the six-hour bar at 00.
  barLine(clGraphBg);
  if (!boHHBarDoneThisHH && bCurrHH % 6 == 0) {
    barLine(clGraphHHB);
    boHHBarDoneThisHH = true;
  }
  if (!boMidnightBarDoneToday) {
    barLine(clGraphMnB);
    boMidnightBarDoneToday = true;
  }
  im->Refresh();
}

}  // namespace tavlo
