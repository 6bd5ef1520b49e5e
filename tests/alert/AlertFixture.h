#pragma once
// The program started against a counter device on 127.0.0.1 whose channel 1
// datum (hundredths of a degree, as its format code says) the test sets
// before each cycle, with an [Alerts] section of the test's own.
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "poll/PollFixture.h"

namespace tavlo::test {

class AlertFixture : public PollFixture {
protected:
  void TearDown() override {
    PollFixture::TearDown();
    SetAlertRunLimitMsForTests(0, 0);
  }

  // A format-1 page with the datum at positions 9-13.
  static std::string CounterPage(int hundredths) {
    char datum[8];
    std::snprintf(datum, sizeof datum, "%05d", hundredths);
    return PageWith(KFmtLine, std::string("ABCD0123") + datum + "7,021.47,065.20");
  }
  void StartDevice() {
    device = std::make_unique<TLoopbackServer>(
        [this](const std::string&) { return Ok(CounterPage(datum.load())); }, port);
    port = device->port();
  }
  // HowOften 1: every cycle fetches.
  void StartWithAlerts(const std::string& alerts) {
    if (!device) StartDevice();
    WriteSettings("[MainElements]\nIPAddr=" + device->url("") + "\nPage=index.htm\nHowOftenCrudeControl=1\n" + alerts);
    Start();
  }
  // One cycle at the next 6 s of the clock.
  void TickAt(int hundredths) {
    datum = hundredths;
    SetClock(clock.addSecs(6));
    Tick();
  }
  // A shell script of the test's own, made executable.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = workDir.file(name);
    WriteFileAtomically(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<std::string> LogWith(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : LogPane())
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

  std::unique_ptr<TLoopbackServer> device;
  int port = 0;
  std::atomic<int> datum{300};
};

}  // namespace tavlo::test
