#pragma once
// The default error report: an error that leaves an event handler goes down
// the program's message road (the main window's log pane and error log, its
// counters) and is shown in a box, and the program goes on. The box never
// waits for a click (see MessageBox.h), so nothing the handler was in the
// middle of, and no later tick, waits for one either.
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/MessageBox.h"

namespace tavlo {

// The one road every message of the program takes: `box` says whether the
// text is also to be shown in a box. Without a road (no main window yet, a
// program of its own such as the history viewer) a text that asks for a box
// is shown in one and the rest go nowhere.
using TMessageRoad = std::function<void(const std::string& text, bool box)>;
void SetMessageRoad(TMessageRoad road);

// An error a handler raised: logged, counted and shown in a box.
void ReportError(const std::string& text);
// Logged and counted only: for an error nobody will be there to read in a
// box (the program is closing).
void LogError(const std::string& text);

// Runs one event handler; returns the text of the error it raised, if any.
template <class F>
std::optional<std::string> CatchError(F&& handler) {
  try {
    std::forward<F>(handler)();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("Unknown error");
  }
}

// Runs one event handler; returns false when it raised (after reporting it).
template <class F>
bool RunHandler(F&& handler) {
  const std::optional<std::string> error = CatchError(std::forward<F>(handler));
  if (error) ReportError(*error);
  return !error;
}

}  // namespace tavlo
