#pragma once
// Every seam through which tests (and the benchmarks and fuzz targets that
// drive the program the same way) replace a part of the platform: the clock,
// the folders, the message box, the stop signal and time limits. Nothing
// else may be replaced; the program itself calls none of these.
#include <QDateTime>
#include <functional>
#include <string>

namespace tavlo {

// The clock: an empty function puts the real clock back.
void SetClockForTests(std::function<QDateTime()> clock);

// The executable's folder (where the settings file is looked for); empty:
// the real one.
void SetExeDirForTests(const std::string& dir);

// The message box. The hook receives each text as its box appears, and
// returning from it closes the box, unless the hook called
// LeaveMessageBoxOpenForTests(), as a user who is away would. An empty hook
// restores the real box. PressOkForTests closes the open box as OK would;
// the next one appears.
using MessageBoxHook = std::function<void(const std::string& text)>;
void SetMessageBoxHookForTests(MessageBoxHook hook);
void LeaveMessageBoxOpenForTests();
void PressOkForTests();

// Whether the close under way came from a stop signal.
void SetStopSignalledForTests(bool signalled);

// Time limits of a fetch: no byte for this long, and the whole response.
// 0 or less puts the real limit back.
void SetHttpStallLimitMsForTests(long ms);
void SetHttpDeadlineMsForTests(long ms);

// How long a published connection may live.
void SetPublishConnectionLimitMsForTests(int ms);

// How long an alert command may run before it is ended, and how long after
// SIGTERM it gets before SIGKILL. 0 or less puts the real limits back.
void SetAlertRunLimitMsForTests(int limitMs, int graceMs);

// How long one second of a device's interval (Every=) lasts; 0 or less
// puts the real second back.
void SetDeviceSecondMsForTests(int ms);

}  // namespace tavlo
