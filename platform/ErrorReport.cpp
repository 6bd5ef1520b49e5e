#include "platform/ErrorReport.h"

namespace tavlo {

namespace {
int64_t g_errorsReported = 0;
}

void ReportError(const std::string& text) {
  ++g_errorsReported;
  ShowMessage(text);
}

int64_t ErrorsReported() { return g_errorsReported; }

}  // namespace tavlo
