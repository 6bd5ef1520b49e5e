#pragma once
// A top-level window with the events the program's windows handle, and
// anchors that keep a layout in shape when the window is resized.
#include <QWidget>
#include <vector>

namespace tavlo {

enum Anchor : unsigned { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };

enum class TCloseAction { caNone, caHide, caFree };

// The smallest window SetBounds makes, and how much of a window (from its top
// left corner) it keeps on a screen.
inline constexpr int KFormMinWidth = 100;
inline constexpr int KFormMinHeight = 50;
inline constexpr int KFormKeptOnScreen = 100;

class TForm : public QWidget {
public:
  explicit TForm(const char* name);

  // Applies bounds the way the settings give them: outer left and top, inner
  // width and height. Bounds no screen can show are brought within reach
  // first: width and height from a small minimum up to the screen's, and a
  // place that keeps the window's top edge and a corner of it on a screen.
  // Left(), Top(), width() and height() then report what was applied.
  void SetBounds(int left, int top, int width, int height);
  int Left() const { return pos().x(); }
  int Top() const { return pos().y(); }

  // Keeps the given sides of `w` at their present distance from the same
  // sides of the window. Call with the window at its design size.
  void SetAnchors(QWidget* w, unsigned anchors);
  // Keeps `w` at (dx, dy) from the top right corner of `target`.
  void AnchorRightOf(QWidget* w, QWidget* target, int dx, int dy);
  // Keeps the top of `w` at `dy` below the bottom of `target`.
  void AnchorBelow(QWidget* w, QWidget* target, int dy);

  // True from the moment a close has been granted until it is over; further
  // close requests in that time are ignored.
  bool Closing() const { return closing_; }

protected:
  // Asked once a close has been granted. A window that is in the middle of
  // something that must end first returns false and calls FinishClose() when
  // it has ended; the close goes on from there.
  virtual bool CloseCanGoOnNow() { return true; }
  // The rest of a granted close: FormClose, then hiding or ending the run.
  // False when FormClose failed and the window stays open.
  bool FinishClose();

  virtual void FormActivate() {}
  virtual void FormCloseQuery(bool& canClose) { canClose = true; }
  virtual void FormClose(TCloseAction& action) { (void)action; }
  virtual void FormResize() {}
  // The action a close of this window takes when the handlers leave it alone.
  virtual TCloseAction DefaultCloseAction() const { return TCloseAction::caHide; }

  bool event(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

private:
  struct Anchored {
    QWidget* w;
    unsigned anchors;
    QRect design;
    QSize formDesign;
  };
  struct Follower {
    QWidget* w;
    QWidget* target;
    int dx, dy;
    bool below;
  };
  void ApplyAnchors();
  std::vector<Anchored> anchored_;
  std::vector<Follower> followers_;
  bool closing_ = false;
};

}  // namespace tavlo
