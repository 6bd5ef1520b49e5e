#pragma once
// The local wall-clock time. Tests replace it to run the program at any hour.
#include <QDateTime>
#include <functional>

namespace tavlo {

using TDateTime = QDateTime;

TDateTime Now();

}  // namespace tavlo
