#pragma once
// SIGTERM, SIGINT and SIGHUP close the given window the normal way, as a
// logout or a service stop would, so that nothing pending is lost. A SIGHUP
// that was ignored when the program started (nohup) stays ignored.
class QWidget;

namespace tavlo {

void CloseOnTerminationSignals(QWidget* window);

// True once such a signal has arrived: the close under way was asked for by
// a shutdown or a service stop, and nobody is there to answer a box.
bool StopSignalled();

// A descriptor that turns readable as soon as such a signal arrives, before
// the window hears of it (nothing must be read from it); -1 before
// CloseOnTerminationSignals.
int StopSignalFd();

}  // namespace tavlo
