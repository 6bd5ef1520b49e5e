// The least any Qt Widgets program pays for a poll on this machine, as a
// baseline for tools/bench-peer.sh: a window with one label, woken by a timer
// every 6 s, doing one of
//   wake                      nothing (what waking a Qt program costs);
//   label                     setting the label's text to "Cycles: N";
//   label-fetch URL           that, after one blocking libcurl GET of URL and
//                             appending one line to "floor.csv" in the
//                             working folder, as a plain poller would.
// Nothing of Tavlo's polling is in it, so Tavlo's own cost is what it pays
// above this. Ends on SIGTERM, SIGINT or SIGHUP, heard the way Tavlo hears
// them, without waking meanwhile.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <cstdio>
#include <curl/curl.h>
#include <string>

#include "platform/Signals.h"

namespace {

size_t Keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string url = argc > 2 ? argv[2] : "";
  if ((mode != "wake" && mode != "label" && mode != "label-fetch") || (mode == "label-fetch") == url.empty()) {
    std::fprintf(stderr, "usage: %s wake | label | label-fetch URL\n", argv[0]);
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  QLabel label("Cycles: 0");
  label.resize(200, 40);
  label.show();
  long cycles = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (mode == "label-fetch") {
      std::string body;
      CURL* curl = curl_easy_init();
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Keep);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
      const CURLcode result = curl_easy_perform(curl);
      curl_easy_cleanup(curl);
      if (FILE* f = std::fopen("floor.csv", "a")) {
        std::fprintf(f, "%ld,%d,%zu\n", cycles, static_cast<int>(result), body.size());
        std::fclose(f);
      }
    }
    ++cycles;
    if (mode != "wake") label.setText(QString("Cycles: %1").arg(cycles));
  });
  poll.start(6000);
  tavlo::CloseOnTerminationSignals(&label);
  return app.exec();
}
