#include "platform/ErrorReport.h"

namespace tavlo {
namespace {
std::function<void(const std::string&)>& Log() {
  static std::function<void(const std::string&)> log;
  return log;
}
bool g_errorBoxOpen = false;
int64_t g_errorsReported = 0;
}  // namespace

void SetErrorLog(std::function<void(const std::string& text)> log) { Log() = std::move(log); }

void LogError(const std::string& text) {
  ++g_errorsReported;
  // The log must not turn one error into another that nobody sees.
  if (Log()) CatchError([&] { Log()(text); });
}

void ReportError(const std::string& text) {
  LogError(text);
  if (g_errorBoxOpen) return;
  g_errorBoxOpen = true;
  struct Closed {
    ~Closed() { g_errorBoxOpen = false; }
  } closed;
  ShowMessage(text);
}

int64_t ErrorsReported() { return g_errorsReported; }

}  // namespace tavlo
