#pragma once
// The three windows started against a real page server on 127.0.0.1, with a
// few ways to look at what a polling cycle left behind.
#include <string>
#include <vector>

#include "platform/HttpClient.h"
#include "platform/Memo.h"
#include "support/AppFixture.h"
#include "support/HttpLimits.h"
#include "support/LoopbackServer.h"

namespace tavlo::test {

// A format-1 page laid out as the device writes it: the format-code line is
// line 5 and the data line line 6 (counted from 1), every line ends in CR LF.
// In the data line, positions 9-13 hold channel 1's datum, commas stand at
// 15 and 22, and 16-21 and 23-28 are the two ddd.dd fields.
inline const std::string KFmtLine = "<!--NeXtLiNe4QRXdf001 -->";
inline const std::string KDataLine = "ABCD0123-22157,021.47,065.20";

inline std::string PageWith(const std::string& fmtLine, const std::string& dataLine) {
  return "<html>\r\n<head>\r\n<title>Device</title>\r\n</head>\r\n" + fmtLine + "\r\n" + dataLine +
         "\r\n</html>\r\n";
}
inline std::string ValidPage() { return PageWith(KFmtLine, KDataLine); }
inline TLoopbackReply Ok(const std::string& body) { return TLoopbackReply(TLoopbackServer::response(200, body)); }

// The request path of a recorded request head ("GET <path> HTTP/1.0").
inline std::string RequestPath(const std::string& head) {
  const size_t from = head.find(' ') + 1;
  return head.substr(from, head.find(' ', from) - from);
}

class PollFixture : public AppFixture {
protected:
  // Settings that point the program at `host`, then the start-up as at a
  // real start (the timer is then running at its 6 s interval; tests tick
  // by hand long before it would fire).
  void StartAt(const std::string& host, const std::string& howOften = "3", const std::string& page = "index.htm") {
    WriteSettings("[MainElements]\nIPAddr=" + host + "\nPage=" + page + "\nHowOftenCrudeControl=" + howOften + "\n");
    Start();
  }
  void StartAt(const TLoopbackServer& server, const std::string& howOften = "3") {
    StartAt(server.url(""), howOften);
  }
  void SetDebug(bool on) { F().cbOperationSpeed->setChecked(on); }

  const std::vector<std::string>& Readings() { return R().meReadings->Lines(); }
  const std::vector<std::string>& Raw() { return F().meRawFromDevice->Lines(); }
  const std::vector<std::string>& Harvest() { return F().meDataHarvest->Lines(); }
  const std::vector<std::string>& LogPane() { return F().meLog->Lines(); }
  std::string PageCopy() const { return Read(WorkFile("TmpFrmWeb.txt")); }
  static std::vector<std::string> LinesOf(const std::string& text) { return TMemo::SplitLines(text); }
};

}  // namespace tavlo::test
