#pragma once
// The message boxes. Every box is titled "Tavlo" and shows plain text only:
// messages can carry text taken from the watched page.
//
// Nobody may be there to click a box, so no code ever waits on one:
// ShowMessage shows its box and returns at once, and the caller goes on as it
// would after OK. Boxes appear one at a time, in the order they were raised;
// the next one appears when the open one is closed. A text already waiting is
// not queued twice, and no more than KMessageBoxesWaitingMax wait, so a
// message that repeats every cycle for a week costs no memory (the program's
// log keeps every line).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

class QMessageBox;

namespace tavlo {

inline constexpr size_t KMessageBoxesWaitingMax = 32;

// Shows the text in a box, or queues it behind the open one; never waits.
void ShowMessage(const std::string& text);

// The box ShowMessage shows, not yet shown.
std::unique_ptr<QMessageBox> NewMessageBox(const std::string& text);

// True while a box is open.
bool ModalBoxOpen();
// How many boxes wait behind the open one.
size_t MessageBoxesWaiting();

// Closes the open box as if its OK had been pressed and drops the waiting
// ones: the program is closing.
void CloseMessageBoxes();

// Runs `then` once no box is open or waiting: at once, or when the last one
// is closed. A later call replaces an earlier `then` not yet run.
void WhenMessageBoxesClosed(std::function<void()> then);

// Without a screen to show them on (a headless run), boxes are not shown at
// all. The program's message road then writes its own lines to stderr and
// asks for no box; a text that still reaches ShowMessage (no road yet) goes
// to stderr as "tavlo: error: <text>", its control characters made visible.
void SetMessageBoxesShown(bool shown);
bool MessageBoxesShown();


}  // namespace tavlo
