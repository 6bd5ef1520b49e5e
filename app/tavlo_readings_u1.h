#pragma once
// The readings window: developer notes above, readings below. No state.
#include "platform/Form.h"
#include "platform/Memo.h"

namespace tavlo {

// The readings pane shows this many of its newest lines.
inline constexpr int KReadingsMaxLines = 5000;

class TTavlo_readings_f1 : public TForm {
public:
  TTavlo_readings_f1();
  TMemo* meTmpMemoForDevelMsgs;
  TMemo* meReadings;
  void FormCreate() {}
};

}  // namespace tavlo
