#pragma once
// SIGTERM, SIGINT and SIGHUP close the given window the normal way, as a
// logout or a service stop would, so that nothing pending is lost.
class QWidget;

namespace tavlo {

void CloseOnTerminationSignals(QWidget* window);

}  // namespace tavlo
