/*
 * Builds the graph window in code: a row of five legend labels above the image that holds the
 * chart. The legend heading gets its wording on activation.
 */
#include "app/tavlo_graph_u1.h"

namespace tavlo {

TTavlo_graph_f1::TTavlo_graph_f1() : TForm("Tavlo_graph_f1") {
  setWindowTitle("Tavlo_graph_f1");
  // Starting bounds only; the main window's first activation replaces them with those from the
  // settings.
  SetBounds(71, 179, 614, 248);
  laColors = new TLabel(this, "laColors", "laColors");
  laColors->move(8, 0);
  laColor0 = new TLabel(this, "laColor0", "laColor0");
  laColor0->move(232, 0);
  laColor1 = new TLabel(this, "laColor1", "laColor1");
  laColor1->move(328, 0);
  laColor2 = new TLabel(this, "laColor2", "laColor2");
  laColor2->move(416, 0);
  laColor3 = new TLabel(this, "laColor3", "laColor3");
  laColor3->move(504, 0);
  // Sizes the labels to their text first, because the fixed widths below reuse the resulting
  // heights.
  for (TLabel* l : {laColors, laColor0, laColor1, laColor2, laColor3}) l->adjustSize();
  laColors->resize(220, laColors->height());
  for (TLabel* l : {laColor0, laColor1, laColor2, laColor3}) l->resize(86, l->height());
  imGraph = new TImage(this, "imGraph");
  imGraph->setGeometry(8, 16, 598, 224);
  FormCreate();
}

void TTavlo_graph_f1::FormActivate() { laColors->SetCaption("Parameter color scheme:"); }

}  // namespace tavlo
