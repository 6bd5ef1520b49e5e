#pragma once
// The default error report: an error that leaves an event handler is shown in
// a modal plain-text box and the program goes on.
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "platform/MessageBox.h"

namespace tavlo {

void ReportError(const std::string& text);
// How many errors were reported since the program started.
int64_t ErrorsReported();

// Runs one event handler; returns false when it raised (after reporting it).
template <class F>
bool RunHandler(F&& handler) {
  try {
    std::forward<F>(handler)();
    return true;
  } catch (const std::exception& e) {
    ReportError(e.what());
  } catch (...) {
    ReportError("Unknown error");
  }
  return false;
}

}  // namespace tavlo
