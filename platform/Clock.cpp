/*
 * Gives the current local time: Now calls the function set through SetClockForTests, or reads the
 * system clock while none is set.
 */
#include "platform/Clock.h"
#include "platform/TestSeams.h"

namespace tavlo {
namespace {
std::function<TDateTime()>& ClockOverride() {
  static std::function<TDateTime()> clock;
  return clock;
}
}  // namespace

TDateTime Now() {
  const auto& clock = ClockOverride();
  return clock ? clock() : QDateTime::currentDateTime();
}

void SetClockForTests(std::function<TDateTime()> clock) { ClockOverride() = std::move(clock); }

}  // namespace tavlo
