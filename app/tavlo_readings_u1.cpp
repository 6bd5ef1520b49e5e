#include "app/tavlo_readings_u1.h"

namespace tavlo {

TTavlo_readings_f1::TTavlo_readings_f1() : TForm("Tavlo_readings_f1") {
  setWindowTitle("Tavlo_readings_f1");
  SetBounds(867, 650, 226, 421);
  meTmpMemoForDevelMsgs = new TMemo(this, "meTmpMemoForDevelMsgs");
  meTmpMemoForDevelMsgs->setGeometry(8, 8, 210, 232);
  meReadings = new TMemo(this, "meReadings");
  meReadings->setGeometry(8, 250, 210, 163);
  // Two lines arrive with every fetch for as long as the program runs; the
  // newest is the one to see.
  meReadings->SetMaxLines(KReadingsMaxLines);
  meReadings->SetFollowsEnd(true);
  SetAnchors(meTmpMemoForDevelMsgs, akLeft | akTop | akRight | akBottom);
  SetAnchors(meReadings, akLeft | akRight | akBottom);
  FormCreate();
}

}  // namespace tavlo
