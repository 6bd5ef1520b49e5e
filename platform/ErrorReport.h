#pragma once
// The default error report: an error that leaves an event handler is written
// to the program's log and shown in a modal plain-text box, and the program
// goes on. The box comes after the handler has ended, so nothing the handler
// was in the middle of waits for a click. One error box at a time: a report
// made while one is open goes to the log only.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/MessageBox.h"

namespace tavlo {

// Where every report is also written (the main window's log pane). An empty
// function writes nowhere.
void SetErrorLog(std::function<void(const std::string& text)> log);

// Logs the text and shows it in a box, unless an error box is already open.
void ReportError(const std::string& text);
// How many errors were reported or logged since the program started.
int64_t ErrorsReported();
// Logs the text only: for an error nobody will be there to read in a box
// (the program is closing).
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
