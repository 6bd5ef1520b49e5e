#include "platform/MessageBox.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <vector>

namespace tavlo {
namespace {
// One entry per open box, innermost last: the real box, or for a test's hook
// the loop that stands in for the box's own.
struct TOpenBox {
  QPointer<QMessageBox> box;
  QEventLoop* standIn = nullptr;
  bool closed = false;
};
std::vector<TOpenBox*> g_open;

MessageBoxHook& Hook() {
  static MessageBoxHook hook;
  return hook;
}
}  // namespace

void ShowMessage(const std::string& text) {
  TOpenBox open;
  g_open.push_back(&open);
  struct Pop {
    ~Pop() { g_open.pop_back(); }
  } pop;
  if (Hook()) {
    Hook()(text);
    return;
  }
  auto box = NewMessageBox(text);
  open.box = box.get();
  box->exec();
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

bool ModalBoxOpen() { return !g_open.empty(); }

void CloseMessageBoxes() {
  for (TOpenBox* open : g_open) {
    open->closed = true;
    if (open->standIn) open->standIn->quit();
    if (!open->box) continue;
    if (QAbstractButton* ok = open->box->button(QMessageBox::Ok))
      ok->click();
    else
      open->box->done(QMessageBox::Ok);
  }
}

void SetMessageBoxHookForTests(MessageBoxHook hook) { Hook() = std::move(hook); }

bool KeepMessageBoxOpenForTests(int limitMs) {
  if (g_open.empty()) return false;
  TOpenBox& open = *g_open.back();
  if (open.closed) return true;
  QEventLoop loop;
  open.standIn = &loop;
  QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
  loop.exec();
  open.standIn = nullptr;
  return open.closed;
}

}  // namespace tavlo
