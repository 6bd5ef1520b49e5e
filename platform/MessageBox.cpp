#include "platform/MessageBox.h"
#include "platform/TestSeams.h"
#include "text/Visible.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <deque>

namespace tavlo {
namespace {
std::deque<std::string> g_waiting;
bool g_open = false;
bool g_shown = true;
bool g_leaveOpen = false;
QPointer<QMessageBox> g_box;
std::function<void()> g_whenClosed;

MessageBoxHook& Hook() {
  static MessageBoxHook hook;
  return hook;
}

void RunWhenClosed() {
  if (g_open || !g_waiting.empty() || !g_whenClosed) return;
  std::exchange(g_whenClosed, nullptr)();
}

void ShowNext();

// Called from the box's own signal: the next box appears from the event
// loop, not inside the closing one.
void BoxClosed(QMessageBox* box) {
  if (g_box != box) return;
  g_box = nullptr;
  g_open = false;
  QTimer::singleShot(0, qApp, [] {
    ShowNext();
    RunWhenClosed();
  });
}

// A real box can go without a close of its own (its parent window was
// destroyed): it no longer holds the queue.
void ForgetVanishedBox() {
  if (g_open && !Hook() && !g_box) g_open = false;
}

void ShowNext() {
  ForgetVanishedBox();
  while (!g_open && !g_waiting.empty()) {
    const std::string text = std::move(g_waiting.front());
    g_waiting.pop_front();
    g_open = true;
    if (Hook()) {
      g_leaveOpen = false;
      Hook()(text);
      if (!g_leaveOpen) g_open = false;
      continue;
    }
    QMessageBox* box = NewMessageBox(text).release();
    box->setAttribute(Qt::WA_DeleteOnClose);
    g_box = box;
    QObject::connect(box, &QDialog::finished, box, [box] { BoxClosed(box); });
    box->open();
  }
}
}  // namespace

void ShowMessage(const std::string& text) {
  if (!g_shown && !Hook()) {
    const std::string line = "tavlo: error: " + VisibleText(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return;
  }
  if (g_waiting.size() >= KMessageBoxesWaitingMax) return;
  if (std::find(g_waiting.begin(), g_waiting.end(), text) != g_waiting.end()) return;
  g_waiting.push_back(text);
  ShowNext();
}

std::unique_ptr<QMessageBox> NewMessageBox(const std::string& text) {
  auto box = std::make_unique<QMessageBox>(QMessageBox::NoIcon, QStringLiteral("Tavlo"),
                                           QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())),
                                           QMessageBox::Ok, QApplication::activeWindow());
  // Messages can carry text from the watched page, which must not be taken
  // for markup.
  box->setTextFormat(Qt::PlainText);
  box->setModal(true);
  return box;
}

bool ModalBoxOpen() {
  ForgetVanishedBox();
  return g_open;
}

size_t MessageBoxesWaiting() { return g_waiting.size(); }

void CloseMessageBoxes() {
  g_waiting.clear();
  if (g_box) {
    QMessageBox* box = g_box;
    if (QAbstractButton* ok = box->button(QMessageBox::Ok))
      ok->click();
    else
      box->done(QMessageBox::Ok);
    // Its finished signal has ended it; nothing waits behind it now.
    g_box = nullptr;
  }
  g_open = false;
  RunWhenClosed();
}

void WhenMessageBoxesClosed(std::function<void()> then) {
  g_whenClosed = std::move(then);
  RunWhenClosed();
}

void SetMessageBoxesShown(bool shown) { g_shown = shown; }

bool MessageBoxesShown() { return g_shown; }

void SetMessageBoxHookForTests(MessageBoxHook hook) {
  Hook() = std::move(hook);
  g_waiting.clear();
  g_open = false;
  g_whenClosed = nullptr;
}

void LeaveMessageBoxOpenForTests() { g_leaveOpen = true; }

void PressOkForTests() {
  if (g_box) {
    g_box->done(QMessageBox::Ok);
    return;
  }
  g_open = false;
  ShowNext();
  RunWhenClosed();
}

}  // namespace tavlo
