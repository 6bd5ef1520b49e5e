#pragma once
// The modal message box. Every box is titled "Tavlo" and shows plain text
// only: messages can carry text taken from the watched page.
#include <functional>
#include <memory>
#include <string>

class QMessageBox;

namespace tavlo {

// Shows the text and returns when the box has been closed: by the user, or by
// CloseMessageBoxes.
void ShowMessage(const std::string& text);

// The box ShowMessage shows, not yet shown.
std::unique_ptr<QMessageBox> NewMessageBox(const std::string& text);

// True while a message box is open.
bool ModalBoxOpen();

// Closes every open box as if its OK had been pressed. A box runs its own
// event loop, so the ShowMessage calls return only as the code that opened
// them (further down the stack) gets control back.
void CloseMessageBoxes();

// Tests replace the real box: the hook receives each text while the box
// counts as open, and returning from it closes the box. An empty hook
// restores the real box.
using MessageBoxHook = std::function<void(const std::string& text)>;
void SetMessageBoxHookForTests(MessageBoxHook hook);

// For a hook that leaves its box open, as a user who is away would: runs the
// event loop, as an open box does, until CloseMessageBoxes closes the box or
// `limitMs` has passed. True when it was closed.
bool KeepMessageBoxOpenForTests(int limitMs);

}  // namespace tavlo
