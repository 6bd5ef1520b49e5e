#pragma once
// The readings window: developer notes above, readings below. No state.
#include "platform/Form.h"
#include "platform/Memo.h"

namespace tavlo {

class TTavlo_readings_f1 : public TForm {
public:
  TTavlo_readings_f1();
  TMemo* meTmpMemoForDevelMsgs;
  TMemo* meReadings;
  void FormCreate() {}
};

}  // namespace tavlo
