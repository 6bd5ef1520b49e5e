// Tavlo: harvests readings from a web page into a data log and a strip chart.
#include <QApplication>

#include "app/tavlou1.h"
#include "app/tavlo_graph_u1.h"
#include "app/tavlo_readings_u1.h"
#include "platform/Signals.h"

int main(int, char** argv) {
  // Tavlo takes no command line; Qt would otherwise act on options of its own.
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  app.setQuitOnLastWindowClosed(false);
  tavlo::CreateTavloForms();
  // Tests of the built program run it at debug speed with a short cycle; the
  // program itself reads no environment.
  if (const QByteArray ms = qgetenv("TAVLO_CYCLE_MS_FOR_TESTS"); ms.toInt() > 0) {
    tavlo::Tavlof1->cbOperationSpeed->setChecked(true);
    tavlo::Tavlof1->Timer1->SetInterval(ms.toInt());
  }
  tavlo::CloseOnTerminationSignals(tavlo::Tavlof1);
  tavlo::Tavlo_readings_f1->show();
  tavlo::Tavlo_graph_f1->show();
  // Without a window manager nothing activates a window by itself, and the
  // first activation is what starts the polling.
  tavlo::Tavlof1->show();
  tavlo::Tavlof1->raise();
  tavlo::Tavlof1->activateWindow();
  const int rc = app.exec();
  tavlo::DestroyTavloForms();
  return rc;
}
