// The strip chart: set-up, legend and single-pixel plotting.
#include <charconv>
#include <cmath>
#include <limits>

#include "app/tavlo_graph_u1.h"
#include "app/tavlo_readings_u1.h"
#include "app/tavlou1.h"
#include "platform/Convert.h"

namespace tavlo {

void TTavloF1::SetUpGraph() {
  bitmapGraph = std::make_unique<TBitmap>(iGraphWidth, iGraphHeight);
  TCanvas& canvas = bitmapGraph->Canvas();
  canvas.SetPenColor(clGraphBg);
  canvas.Rectangle(0, 0, iGraphWidth, iGraphHeight);
  TImage* im = Tavlo_graph_f1->imGraph;
  im->resize(iGraphWidth, iGraphHeight);
  im->SetPicture(bitmapGraph->Image());
}

void TTavloF1::ShowLegend() {
  TLabel* labels[] = {Tavlo_graph_f1->laColor0, Tavlo_graph_f1->laColor1, Tavlo_graph_f1->laColor2,
                      Tavlo_graph_f1->laColor3};
  for (int n = 0; n <= 3; ++n) {
    labels[n]->SetFontColor(clPColor[n]);
    labels[n]->SetCaption("Param " + std::to_string(n));
  }
  // A named channel is called by its name.
  for (const TChannelConfig& c : stSettings.channels.channels)
    if (c.channel <= 3) labels[c.channel]->SetCaption(c.shownName);
}

// Rows depend on the product's extra bits (500 x 0.001 must give row 1); a
// platform whose long double is only a double would silently give row 0.
static_assert(std::numeric_limits<long double>::digits >= 64, "extended precision needed for plotting rows");

int32_t TTavloF1::IScaledForPlotting(int32_t iToPlot, uint8_t bTypeOfSource) {
  // The product stays in extended precision: rounding it to double first
  // would move values such as 500 x 0.001 onto the wrong side of one half.
  const long double p = static_cast<long double>(iToPlot) * static_cast<long double>(rPltScale[bTypeOfSource]);
  const int64_t rounded = std::llrint(p);  // the default rounding mode: halves to even
  const int64_t s = static_cast<int64_t>(wPltOffset[bTypeOfSource]) + rounded;
  return static_cast<int32_t>(s % iGraphHeight);
}

void TTavloF1::PlotPixel(int32_t iYValue, uint8_t bTypeOfSource, TColor clColorForPixel) {
  // Adding the height until the value is no longer negative, done in one
  // step: a datum near the bottom of the 32-bit range would otherwise take
  // ten million rounds.
  int64_t v = iYValue;
  if (v < 0) {
    v %= iGraphHeight;
    if (v < 0) v += iGraphHeight;
  }
  const int32_t y = IScaledForPlotting(static_cast<int32_t>(v), bTypeOfSource);
  if (y < 0 || y >= iGraphHeight) return;
  TImage* im = Tavlo_graph_f1->imGraph;
  im->Canvas().SetPixel(iGraphWidthM1, y, clColorForPixel);
  im->Refresh();
}

void TTavloF1::PlotOnGraphOf16A11(uint8_t bTypeOfSource, uint8_t bPlaceInArrayFromHarvest, const std::string& sRawData) {
  (void)bTypeOfSource;
  (void)sRawData;
  const uint8_t c = bPlaceInArrayFromHarvest;
  PlotPixel(StrToInt(sDatumFrmServer[c]), c, clPColor[c]);
}

void TTavloF1::PlotPoints(uint8_t bWhichServerL) {
  (void)bWhichServerL;
  Tavlo_readings_f1->meReadings->Add("Sdatumx2, iD..forPlotx2: " + sDatumFrmServer[1] + ", " + sDatumFrmServer[2] +
                                     ", " + std::to_string(iDatumForPlotPoint[1]) + ", " +
                                     std::to_string(iDatumForPlotPoint[2]));
  PlotPixel(iDatumForPlotPoint[1] / 10, 3, 0xFF0000);
  PlotPixel(iDatumForPlotPoint[2] / 10, 3, 0x008000);
}

// In tenths, as the fields are converted: devices give their readings to a
// tenth or so, and whole numbers are what the slot's offset and scale
// (ScaleFactorx1000 n) work on; a scale of 100 plots whole units.
void TTavloF1::PlotNamedChannel(int channel, const std::string& value) {
  // The chart has slots for the page's channels only (0 to 7).
  if (channel < 0 || channel > KParamIndexMax) return;
  double v = 0;
  const char* end = value.data() + value.size();
  // from_chars ignores the locale, which Qt sets from the environment.
  if (std::from_chars(value.data(), end, v).ptr != end) return;
  const double tenths = std::nearbyint(v * 10);
  if (!(tenths >= std::numeric_limits<int32_t>::min() && tenths <= std::numeric_limits<int32_t>::max())) return;
  PlotPixel(static_cast<int32_t>(tenths), static_cast<uint8_t>(channel), clPColor[channel]);
}

}  // namespace tavlo
