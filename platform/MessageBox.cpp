#include "platform/MessageBox.h"

#include <QApplication>
#include <QMessageBox>

namespace tavlo {
namespace {
int g_openBoxes = 0;
MessageBoxHook& Hook() {
  static MessageBoxHook hook;
  return hook;
}
}  // namespace

void ShowMessage(const std::string& text) {
  struct Open {
    Open() { ++g_openBoxes; }
    ~Open() { --g_openBoxes; }
  } open;
  if (Hook()) {
    Hook()(text);
    return;
  }
  NewMessageBox(text)->exec();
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

bool ModalBoxOpen() { return g_openBoxes > 0; }

void SetMessageBoxHookForTests(MessageBoxHook hook) { Hook() = std::move(hook); }

}  // namespace tavlo
