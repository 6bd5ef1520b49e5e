#include "platform/ErrorReport.h"

namespace tavlo {
namespace {
TMessageRoad& Road() {
  static TMessageRoad road;
  return road;
}

void Send(const std::string& text, bool box) {
  if (!Road()) {
    if (box) ShowMessage(text);
    return;
  }
  // The road must not turn one error into another that nobody sees.
  if (CatchError([&] { Road()(text, box); })) {
    if (box) ShowMessage(text);
  }
}
}  // namespace

void SetMessageRoad(TMessageRoad road) { Road() = std::move(road); }

void ReportError(const std::string& text) { Send(text, true); }

void LogError(const std::string& text) { Send(text, false); }

}  // namespace tavlo
