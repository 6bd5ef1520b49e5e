#include "platform/ErrorReport.h"

namespace tavlo {

void ReportError(const std::string& text) { ShowMessage(text); }

}  // namespace tavlo
