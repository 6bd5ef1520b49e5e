#pragma once
// The graph window: the strip chart and its colour legend. No state.
#include "platform/Controls.h"
#include "platform/Form.h"
#include "platform/Image.h"

namespace tavlo {

class TTavlo_graph_f1 : public TForm {
public:
  TTavlo_graph_f1();
  TLabel* laColors;
  TLabel* laColor0;
  TLabel* laColor1;
  TLabel* laColor2;
  TLabel* laColor3;
  TImage* imGraph;
  void FormCreate() {}

protected:
  void FormActivate() override;
};

}  // namespace tavlo
