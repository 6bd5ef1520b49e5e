#pragma once
// The modal message box. Every box is titled "Tavlo" and shows plain text
// only: messages can carry text taken from the watched page.
#include <functional>
#include <memory>
#include <string>

class QMessageBox;

namespace tavlo {

// Shows the text and returns when the user has closed the box. While a box
// is open, timer ticks are held back (see TTimer).
void ShowMessage(const std::string& text);

// The box ShowMessage shows, not yet shown.
std::unique_ptr<QMessageBox> NewMessageBox(const std::string& text);

// True while a message box is open.
bool ModalBoxOpen();

// Tests replace the real box: the hook receives each text while the box
// counts as open, and returning from it closes the box. An empty hook
// restores the real box.
using MessageBoxHook = std::function<void(const std::string& text)>;
void SetMessageBoxHookForTests(MessageBoxHook hook);

}  // namespace tavlo
