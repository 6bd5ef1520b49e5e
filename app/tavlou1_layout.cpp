// The main window's controls, placed at the window's design size of 545 by
// 430; the anchors keep them in shape when the settings resize the window.
#include "app/tavlou1.h"

#include <QFont>

namespace tavlo {

namespace {
inline constexpr const char* KHowOftenNote =
    "Crude \"How often\" control. Big number makes for infrequent fetches. (liCycles mod this)";
// A link: the chart with axes, units and times is one click away.
inline constexpr const char* KHistoryNote = "<a href=\"history\">History: open the chart of this log</a>";
inline constexpr const char* KUrlNote = "HTTP/1.0: own client; libcurl for names and https, https://curl.se/libcurl/";
inline constexpr const char* KReuseNote = "Note: the settings boxes here could serve another harvester too.";

// Hands back the pointer with its own type, so one expression can create a control, place it and
// assign it to a member such as buQuit without a cast. Coordinates are pixels relative to the
// control's parent.
template <class W>
W* At(W* w, int x, int y, int width, int height) {
  w->setGeometry(x, y, width, height);
  return w;
}
}  // namespace

// Builds the window in a fixed order: size, controls with their geometry, anchors, focus order,
// handlers. The later steps dereference the member pointers set by the earlier ones, so a new
// control has to be created before it is anchored, put in the focus order or given a handler.
void TTavloF1::BuildLayout() {
  // The right-hand column assumes this width and leaves a margin of 8: buQuit ends at 462 + 75 =
  // 537, eExten at 477 + 60 = 537, and 545 - 537 = 8. A change of width here means new x values
  // there.
  resize(545, 430);

  buQuit = At(new TButton(this, "buQuit", "&Quit"), 462, 6, 75, 25);
  laTmp = At(new TLabel(this, "laTmp", "laTmp"), 8, 10, 100, 17);
  laCycles = At(new TLabel(this, "laCycles", "laCycles"), 330, 10, 120, 17);
  // Its caption changes every cycle.
  laCycles->KeepSize();
  Button1 = At(new TButton(this, "Button1", "Button1"), 112, 6, 75, 25);
  buAppendNS3 = At(new TButton(this, "buAppendNS3", "buAppendNS3"), 196, 8, 20, 20);
  buAppendNS3->setEnabled(false);
  buOpenNS3 = At(new TButton(this, "buOpenNS3", "buOpenNS3"), 220, 8, 20, 20);
  buFileCloseNS3 = At(new TButton(this, "buFileCloseNS3", "buFileCloseNS3"), 244, 8, 20, 20);
  buFileCloseNS3->setEnabled(false);

  // The text is only a placeholder; ReadSettings puts the stored address in its place, as it does
  // for the page, save, extension and code boxes.
  eLoadFromIPAddr = At(new TEdit(this, "eLoadFromIPAddr", "eLoadFromIPAddr"), 8, 40, 420, 23);
  // Gets a size from its caption but no position here; AnchorRightOf below ties it to the edit
  // box, whose width can change.
  laPgtoWatchTxt = new TLabel(this, "laPgtoWatchTxt", "Watched URL");
  laPgtoWatchTxt->adjustSize();

  eLoadFromPageName = At(new TEdit(this, "eLoadFromPageName", "eLoadFromPageName"), 8, 70, 250, 23);
  laWatchedPg = new TLabel(this, "laWatchedPg", "Watched page");
  laWatchedPg->adjustSize();
  eCodeDataInSrc = At(new TEdit(this, "eCodeDataInSrc", "eCodeDataInSrc"), 505, 70, 32, 23);
  laWhereFmtPlusDataInSrc = At(new TLabel(this, "laWhereFmtPlusDataInSrc",
                                          "What line is format on in watched page's data"),
                               360, 74, 140, 17);

  eSaveTo = At(new TEdit(this, "eSaveTo", "eSaveTo"), 8, 100, 250, 23);
  eExten = At(new TEdit(this, "eExten", "eExten"), 477, 100, 60, 23);
  Label1 = At(new TLabel(this, "Label1", KReuseNote), 266, 104, 200, 17);

  laTimeFrom = At(new TLabel(this, "laTimeFrom", "Record from (this pc's)"), 8, 134, 150, 17);
  // Both hours are placeholders until ReadSettings fills in bHrStrt and bHrLast. The captions
  // around them make the last hour inclusive: 7 and 7 read as 7:00 to 7:59, one hour rather than
  // none.
  eTimeFrmHr = At(new TEdit(this, "eTimeFrmHr", "7"), 160, 130, 30, 23);
  laTimeTo = At(new TLabel(this, "laTimeTo", ":00 ... to"), 194, 134, 60, 17);
  eTimeToHr = At(new TEdit(this, "eTimeToHr", "7"), 256, 130, 30, 23);
  laTimeTo1 = At(new TLabel(this, "laTimeTo1", ":59 (24 hr clock)"), 290, 134, 110, 17);
  Label2 = At(new TLabel(this, "Label2", "<< REINSTATE function??, if currently knobbled."), 404, 134, 135, 17);

  cbOperationSpeed = At(new TCheckBox(this, "cbOperationSpeed",
                                      "Tick for debug speed/ Untick for realistic cycle times."),
                        8, 160, 400, 21);

  meDataHarvest = At(new TMemo(this, "meDataHarvest"), 8, 184, 250, 120);
  QFont fixed(QStringLiteral("Courier New"));
  // The hint guides Qt to a typewriter face where Courier New is not installed.
  fixed.setStyleHint(QFont::TypeWriter);
  fixed.setFixedPitch(true);
  // A size in pixels, unlike one in points, does not vary with the screen's DPI, so the text keeps
  // its proportion to the pixel geometry used here.
  fixed.setPixelSize(13);
  meDataHarvest->setFont(fixed);
  laKludge2 = At(new TLabel(this, "laKludge2",
                            "PREVIOUSLY (finish xistion)>>> hardcoded to read once per minute, save file (fixed place) 3x per hour"),
                 8, 150, 529, 17);
  laMeDataHarvestTxt = At(new TLabel(this, "laMeDataHarvestTxt",
                                     "The following memo holds lines of data enroute to the"),
                          8, 150, 250, 17);
  laMeDataHarvestTxt2 = At(new TLabel(this, "laMeDataHarvestTxt2",
                                      "disk file, but only until they are written to the disk."),
                           8, 166, 250, 17);
  meLog = At(new TMemo(this, "meLog"), 266, 184, 271, 120);
  meLog->setReadOnly(true);
  eHowOften = At(new TEdit(this, "eHowOften", "eHowOften"), 420, 130, 60, 23);
  laHowOftenTxt = At(new TLabel(this, "laHowOftenTxt", KHowOftenNote), 300, 156, 237, 17);

  meRawFromDevice = At(new TMemo(this, "meRawFromDevice"), 8, 315, 529, 62);
  meRawFromDevice->SetLoadLineLimit(KRawPageMaxLines);
  laHistory = At(new TLabel(this, "laHistory", KHistoryNote), 8, 385, 529, 17);
  laHistory->setTextFormat(Qt::RichText);
  // A click opens it; the keyboard's tab order stays that of the controls.
  laHistory->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  // The signal's argument, the href text, is dropped because the label holds a single link.
  // Passing the form as context ends the connection when the form is destroyed.
  connect(laHistory, &QLabel::linkActivated, this, [this] { laHistoryClick(); });
  laSynapseURL = At(new TLabel(this, "laSynapseURL", KUrlNote), 8, 403, 529, 17);

  Timer1 = new TTimer(this);
  Timer1->setObjectName("Timer1");

  SetAnchors(buQuit, akTop | akRight);
  SetAnchors(laCycles, akTop | akRight);
  SetAnchors(eLoadFromIPAddr, akLeft | akTop | akRight);
  SetAnchors(eLoadFromPageName, akLeft | akTop | akRight);
  SetAnchors(eCodeDataInSrc, akTop | akRight);
  SetAnchors(eSaveTo, akLeft | akTop | akRight);
  SetAnchors(eExten, akTop | akRight);
  SetAnchors(meDataHarvest, akLeft | akTop | akRight);
  SetAnchors(meRawFromDevice, akLeft | akTop | akRight);
  // Bottom anchors hold the two lowest lines to the window's lower edge: this one ends at 385 + 17
  // = 402, which is 28 above it.
  SetAnchors(laHistory, akLeft | akBottom);
  SetAnchors(laSynapseURL, akLeft | akBottom);
  AnchorRightOf(laPgtoWatchTxt, eLoadFromIPAddr, 11, 4);
  AnchorRightOf(laWatchedPg, eLoadFromPageName, 12, 4);
  // The 11 repeats the designed gap: meDataHarvest ends at 184 + 120 = 304 and this memo starts at
  // 315. Move either one and this number has to follow.
  AnchorBelow(meRawFromDevice, meDataHarvest, 11);

  // Focus order of the visible controls; hidden ones keep their places and
  // are skipped.
  QWidget* order[] = {buQuit, Button1, buAppendNS3, buOpenNS3, buFileCloseNS3, eLoadFromIPAddr,
                      eLoadFromPageName, eCodeDataInSrc, eSaveTo, eExten, eTimeFrmHr, eTimeToHr,
                      meLog, meDataHarvest, eHowOften, meRawFromDevice, cbOperationSpeed};
  // Each call places one control directly after its predecessor, so the pairs must run front to
  // back; 17 entries give 16 calls. Without the chain Qt would follow creation order, which puts
  // cbOperationSpeed ahead of the memos.
  for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

  // Handlers are attached last, so nothing done to a control while the window is being built can
  // call into a form whose other members are not yet set.
  buQuit->OnClick = [this] { buQuitClick(); };
  cbOperationSpeed->OnChange = [this] { cbOperationSpeedChange(); };
  eHowOften->OnChange = [this] { eHowOftenChange(); };
  eHowOften->OnEditingDone = [this] { eHowOftenEditingDone(); };
  eHowOften->OnEnter = [this] { eHowOftenEnter(); };
  eCodeDataInSrc->OnChange = [this] { eCodeDataInSrcChange(); };
  Timer1->OnTimer = [this] { Timer1Timer(); };
}

}  // namespace tavlo
