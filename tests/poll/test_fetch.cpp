// The fetch step of the polling cycle against real servers on 127.0.0.1:
// what the device is asked, what a good page leaves behind, and that every
// way a fetch can fail keeps the last good copy of the page.
#include <QTest>
#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <gtest/gtest.h>

#include "PollFixture.h"
#include "platform/FileSystem.h"
#include "poll/FetchOutcome.h"

using namespace tavlo;
using namespace tavlo::test;
using TEnd = TLoopbackReply::TEnd;

namespace {

std::string Hex(size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

// ---- A good page -------------------------------------------------------------

TEST_F(PollFixture, GoodPageIsKeptShownAndItsTwoLinesReachTheReadings) {
  // Eight-bit bytes and a trailing blank in the other lines must come back
  // exactly as the device sent them.
  const std::string page = "<html>\r\n<p>\xB0" "C \xE9t\xE9</p> \r\n\r\nthird\r\n" + KFmtLine + "\r\n" + KDataLine +
                           "\r\n</html>\r\n";
  TLoopbackServer server(Ok(page));
  StartAt(server);
  const size_t readingsBefore = Readings().size();

  Tick();

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(RequestPath(server.requests()[0]), "/index.htm");
  EXPECT_EQ(PageCopy(), page);
  EXPECT_EQ(Raw(), (std::vector<std::string>{"<html>", "<p>\xB0" "C \xE9t\xE9</p> ", "", "third", KFmtLine, KDataLine,
                                              "</html>"}));
  EXPECT_EQ(F().sDataFmtCodeN, KFmtLine);
  EXPECT_EQ(F().sDataFrmDeviceN, KDataLine);
  ASSERT_GE(Readings().size(), readingsBefore + 1);
  EXPECT_EQ(Readings()[readingsBefore], KDataLine + "/" + KFmtLine);
  EXPECT_TRUE(F().boNoErrorYet);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(F().liCycles, 1);
}

// The lines are the pane's lines, so a device that ends its lines with a bare
// LF or a bare CR gives the same two lines as one using CR LF.
TEST_F(PollFixture, LineEndingsOfThePageDoNotChangeTheTwoLines) {
  TLoopbackServer server(Ok(ValidPage()));
  StartAt(server);
  SetDebug(true);
  for (const std::string eol : {"\r\n", "\n", "\r"}) {
    const std::string page = "1" + eol + "2" + eol + "3" + eol + "4" + eol + KFmtLine + eol + KDataLine + eol;
    server.setReply(Ok(page));
    F().sDataFmtCodeN.clear();
    F().sDataFrmDeviceN.clear();
    Tick();
    EXPECT_EQ(PageCopy(), page);
    EXPECT_EQ(F().sDataFmtCodeN, KFmtLine);
    EXPECT_EQ(F().sDataFrmDeviceN, KDataLine);
    // PlotPoints adds its own line after the fetch's.
    ASSERT_GE(Readings().size(), 2u);
    EXPECT_EQ(Readings()[Readings().size() - 2], KDataLine + "/" + KFmtLine);
  }
  EXPECT_TRUE(boxes.empty());
}

TEST_F(PollFixture, ChunkedPageIsJoinedBeforeItIsSaved) {
  const std::string page = ValidPage();
  TLoopbackReply reply;
  reply.pieces = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                  "7\r\n" + page.substr(0, 7) + "\r\n",
                  Hex(page.size() - 7) + "\r\n" + page.substr(7) + "\r\n",
                  "0\r\n\r\n"};
  reply.pauseMs = 20;
  TLoopbackServer server(reply);
  StartAt(server);
  Tick();
  EXPECT_EQ(PageCopy(), page);
  EXPECT_EQ(F().sDataFrmDeviceN, KDataLine);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(F().liCycles, 1);
}

// 204 is a success with nothing in it: the copy is emptied, the pane empty and
// both lines empty; the empty data line then fails the conversion, which ends
// the cycle before it is counted.
TEST_F(PollFixture, NoContentEmptiesTheCopyAndTheEmptyDataLineEndsTheCycle) {
  TLoopbackServer server(Ok(ValidPage()));
  StartAt(server);
  SetDebug(true);
  Tick();
  ASSERT_EQ(F().liCycles, 1);
  const size_t harvest = Harvest().size();
  server.setReply(TLoopbackReply("HTTP/1.0 204 No Content\r\n\r\n"));

  Tick();

  EXPECT_EQ(PageCopy(), "");
  EXPECT_TRUE(Raw().empty());
  EXPECT_EQ(F().sDataFmtCodeN, "");
  EXPECT_EQ(F().sDataFrmDeviceN, "");
  EXPECT_EQ(Readings()[Readings().size() - 1], "/");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_NE(boxes[0].find("\"\""), std::string::npos) << boxes[0];
  EXPECT_EQ(F().liCycles, 1);
  EXPECT_EQ(F().laCycles->Caption(), "Cycles: 1");
  EXPECT_EQ(Harvest().size(), harvest);
}

// A page shorter than the format-code line number needs: the missing lines
// are empty texts and the fetch still counts; the conversion then ends the
// cycle.
TEST_F(PollFixture, PageTooShortGivesEmptyLinesAndTheConversionEndsTheCycle) {
  struct TCase {
    std::string page, fmt, data;
  } cases[] = {
      {"1\r\n2\r\n3\r\n4\r\n" + KFmtLine + "\r\n", KFmtLine, ""},
      {"1\r\n2\r\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    TLoopbackServer server(Ok(c.page));
    StartAt(server);
    boxes.clear();
    Tick();
    EXPECT_EQ(PageCopy(), c.page);
    EXPECT_EQ(F().sDataFmtCodeN, c.fmt);
    EXPECT_EQ(F().sDataFrmDeviceN, c.data);
    EXPECT_EQ(Readings().back(), c.data + "/" + c.fmt);
    EXPECT_EQ(boxes.size(), 1u);
    EXPECT_EQ(F().liCycles, 0);
    EXPECT_EQ(F().laCycles->Caption(), "laCycles");
    DestroyTavloForms();
  }
}

// ---- The URL -------------------------------------------------------------

// The host text is joined to the page name with exactly one separator. A
// leading path in the host text shows the join in the request path.
TEST_F(PollFixture, HostTextIsJoinedToThePageWithExactlyOneSeparator) {
  TLoopbackServer server(Ok(ValidPage()));
  const std::string hostPort = server.url("");
  struct TCase {
    std::string host, path;
  } cases[] = {
      {hostPort, "/p.htm"},
      {hostPort + "/", "/p.htm"},
      {hostPort + "/dir", "/dir/p.htm"},
      {hostPort + "/dir/", "/dir/p.htm"},
      {hostPort + "/dir\\", "/dir\\p.htm"},
      // "host\\" + "p.htm": the backslash ends the host as a "/" would.
      {hostPort + "\\", "/p.htm"},
      {"http://" + hostPort, "/p.htm"},
      {"http://" + hostPort + "/dir/", "/dir/p.htm"},
  };
  StartAt(server, "1");
  F().eLoadFromPageName->SetText("p.htm");
  for (const auto& c : cases) {
    F().eLoadFromIPAddr->SetText(c.host);
    const size_t before = server.requests().size();
    Tick();
    ASSERT_EQ(server.requests().size(), before + 1) << c.host;
    EXPECT_EQ(RequestPath(server.requests().back()), c.path) << c.host;
  }
  EXPECT_TRUE(boxes.empty());
}

// The two boxes are read at every fetch: typing into them takes effect at the
// next fetch without a restart.
TEST_F(PollFixture, EditedHostAndPageBoxesAreUsedAtTheNextFetch) {
  TLoopbackServer first(Ok(ValidPage()));
  TLoopbackServer second(Ok(PageWith(KFmtLine, "ABCD0123-22157,021.47,099.90")));
  StartAt(first, "1");
  Tick();
  ASSERT_EQ(first.requests().size(), 1u);

  F().eLoadFromPageName->clear();
  QTest::keyClicks(F().eLoadFromPageName, "other.htm");
  Tick();
  ASSERT_EQ(first.requests().size(), 2u);
  EXPECT_EQ(RequestPath(first.requests()[1]), "/other.htm");

  F().eLoadFromIPAddr->clear();
  QTest::keyClicks(F().eLoadFromIPAddr, QString::fromStdString(second.url("")));
  Tick();
  EXPECT_EQ(first.requests().size(), 2u);
  ASSERT_EQ(second.requests().size(), 1u);
  EXPECT_EQ(RequestPath(second.requests()[0]), "/other.htm");
  EXPECT_EQ(F().sDataFrmDeviceN, "ABCD0123-22157,021.47,099.90");
  EXPECT_TRUE(boxes.empty());
}

// ---- Failed fetches keep the last good copy ----------------------------------

// Each way a fetch can fail, after a good fetch: the copy on disk keeps its
// bytes, the pane is reloaded from it, the two lines and the readings and
// harvest panes stay as they were, nothing is reported, and the cycle still
// counts.
TEST_F(PollFixture, EveryFailedFetchKeepsTheLastGoodCopy) {
  TStallLimit stall(400);
  const std::string good = ValidPage();
  const std::string body = PageWith(KFmtLine, "ABCD0123-22157,555.55,555.55");
  const std::string full = TLoopbackServer::response(200, body);
  auto held = [](std::string bytes) { return TLoopbackReply(std::move(bytes), TEnd::Hold); };
  auto reset = [](std::string bytes) { return TLoopbackReply(std::move(bytes), TEnd::Reset); };

  // The host text for the failing fetch, given the server's "127.0.0.1:<port>";
  // none keeps the server and lets its reply fail.
  using THost = std::function<std::string(const std::string&)>;
  const int refused = TLoopbackServer::unusedPort();
  // `why` is how the log pane words the failure (the start of it), `reason`
  // what the failure counts as in the metrics.
  struct TCase {
    const char* name;
    TLoopbackReply reply;
    THost host;
    const char* why;
    TFetchFailure reason;
  } cases[] = {
      {"301 with a Location on the same server",
       TLoopbackReply(TLoopbackServer::response(301, body, "Location: /index.htm\r\n")), {}, "status 301",
       TFetchFailure::Status},
      {"302", TLoopbackReply(TLoopbackServer::response(302, body, "Location: /x.htm\r\n")), {}, "status 302",
       TFetchFailure::Status},
      {"404", TLoopbackReply(TLoopbackServer::response(404, body)), {}, "status 404", TFetchFailure::Status},
      {"500", TLoopbackReply(TLoopbackServer::response(500, body)), {}, "status 500", TFetchFailure::Status},
      {"503", TLoopbackReply(TLoopbackServer::response(503, "")), {}, "status 503", TFetchFailure::Status},
      {"fewer bytes than Content-Length", TLoopbackReply(full.substr(0, full.size() - 10)), {},
       "response cut short (transfer closed with 10 bytes remaining to read)", TFetchFailure::Malformed},
      {"reset in the middle of the body", reset(full.substr(0, full.size() - 10)), {}, "response cut short (",
       TFetchFailure::Malformed},
      {"chunking broken off",
       TLoopbackReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + body.substr(0, 20)), {},
       "response cut short (", TFetchFailure::Malformed},
      {"chunk size that is not hexadecimal",
       TLoopbackReply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + body + "\r\n0\r\n\r\n"), {},
       "response cut short (", TFetchFailure::Malformed},
      {"silent after the head", held("HTTP/1.0 200 OK\r\nContent-Length: 500\r\n\r\n" + body.substr(0, 30)), {},
       "no answer for 400 ms", TFetchFailure::Timeout},
      {"silent before the head", held(""), {}, "no answer for 400 ms", TFetchFailure::Timeout},
      {"body over 4 MB", TLoopbackReply(TLoopbackServer::response(200, std::string(KHttpBodyLimit + 1, 'x'))), {},
       "response over 4 MB", TFetchFailure::TooLarge},
      {"garbage instead of a status line", TLoopbackReply("Hello there\r\n\r\n" + body), {}, "",
       TFetchFailure::Malformed},
      {"refused port", {}, [&](const std::string&) { return "127.0.0.1:" + std::to_string(refused); },
       "connection refused", TFetchFailure::Refused},
      {"https to a device that speaks only http", {}, [](const std::string& at) { return "https://" + at; },
       "TLS handshake failed (", TFetchFailure::Tls},
      {"ftp", {}, [](const std::string& at) { return "ftp://" + at; }, "protocol \"ftp\" not supported",
       TFetchFailure::Other},
      {"empty host text", {}, [](const std::string&) { return std::string(); }, "no host given",
       TFetchFailure::Other},
  };

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a run of its own; the previous case's window was never
    // closed, so its pending lines would be recovered into this log pane.
    std::filesystem::remove(WorkFile(std::string(KDataLogFileName) + KJournalSuffix));
    TLoopbackServer server(Ok(good));
    StartAt(server);
    SetDebug(true);
    Tick();
    ASSERT_EQ(F().liCycles, 1);
    ASSERT_EQ(PageCopy(), good);
    const auto readings = Readings();
    const auto harvest = Harvest();
    const auto keptCopy = [&] {
      const std::string kept = WorkFile("TmpFrmWeb.txt.old");
      return std::filesystem::exists(kept) ? ReadFileBytes(kept) : std::string("(none)");
    };
    const std::string keptBefore = keptCopy();

    if (c.host) F().eLoadFromIPAddr->SetText(c.host(server.url("")));
    else server.setReply(c.reply);
    // Something else in the pane, so only a reload can bring the page back.
    F().meRawFromDevice->Clear();
    F().meRawFromDevice->Add("not the page");

    const auto started = std::chrono::steady_clock::now();
    Tick();

    EXPECT_LT(ElapsedMs(started), 20000);
    EXPECT_EQ(PageCopy(), good);
    EXPECT_EQ(Raw(), LinesOf(good));
    EXPECT_EQ(F().sDataFmtCodeN, KFmtLine);
    EXPECT_EQ(F().sDataFrmDeviceN, KDataLine);
    EXPECT_EQ(Readings(), readings);
    EXPECT_EQ(Harvest(), harvest);
    EXPECT_FALSE(F().boNoErrorYet);
    EXPECT_FALSE(F().boDataCollectedSinceLastProcessStringsFromFetchDeviceData);
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes[0]);
    EXPECT_EQ(F().liCycles, 2);
    EXPECT_EQ(F().laCycles->Caption(), "Cycles: 2");
    // Nothing was written for the failed fetch, not even into the kept copy.
    EXPECT_EQ(keptCopy(), keptBefore);
    // One line in the log pane: when, what and why.
    const std::string url = F().eLoadFromIPAddr->Text() + (c.host && c.host("").empty() ? "" : "/") + "index.htm";
    ASSERT_EQ(LogPane().size(), 1u);
    const std::string want = "2026-12-14 13:05:00 Could not fetch " + url + ": " + c.why;
    EXPECT_EQ(LogPane()[0].substr(0, want.size()), want);
    // Nothing reaches the server when the URL is refused; a server that was
    // asked was asked once (no redirection followed, no second try). An
    // https URL connects, and the handshake fails there.
    const bool asked = !c.host || std::string(c.name).starts_with("https");
    EXPECT_EQ(server.connectionCount(), asked ? 2 : 1);
    // Counted once, under its reason; the device is down.
    for (TFetchFailure r : KFetchFailures)
      EXPECT_EQ(F().stats.failuresByReason[static_cast<size_t>(r)], r == c.reason ? 1 : 0) << FetchFailureName(r);
    EXPECT_FALSE(F().stats.deviceUp);
    EXPECT_EQ(F().stats.fetchDurations.count, c.host && c.host("").empty() ? 1 : 2);
    DestroyTavloForms();
  }
}

// A device that stops talking is given up after the stall limit, not after
// the default 90 s, and the cycle goes on.
TEST_F(PollFixture, StallingServerIsGivenUpAfterTheLimit) {
  TStallLimit stall(300);
  TLoopbackServer server(TLoopbackReply("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nabc", TEnd::Hold));
  WriteFileAtomically(WorkFile("TmpFrmWeb.txt"), ValidPage());
  StartAt(server);
  const auto started = std::chrono::steady_clock::now();
  Tick();
  const long took = ElapsedMs(started);
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 15000);
  EXPECT_FALSE(F().boNoErrorYet);
  EXPECT_EQ(PageCopy(), ValidPage());
  EXPECT_EQ(F().liCycles, 1);
  EXPECT_TRUE(boxes.empty());
}

// The copy left by an earlier run stands in when the first fetch of a run
// fails: the pane shows it, but its lines are not taken, since they are old.
TEST_F(PollFixture, CopyFromAnEarlierRunIsShownWhenTheFirstFetchFails) {
  const std::string old = PageWith(KFmtLine, "old data line");
  WriteFileAtomically(WorkFile("TmpFrmWeb.txt"), old);
  TLoopbackServer server(TLoopbackReply(TLoopbackServer::response(404, "gone")));
  StartAt(server);
  const auto readings = Readings();
  Tick();
  EXPECT_EQ(PageCopy(), old);
  EXPECT_EQ(Raw(), LinesOf(old));
  EXPECT_EQ(F().sDataFrmDeviceN, "");
  EXPECT_EQ(Readings(), readings);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(F().liCycles, 1);
}

// With no copy at all, the failed first fetch leaves nothing to show, and
// that is all: one kind of trouble, counted as a failed fetch and said once
// with its reason (its repeats collapsed), in the error log from the first
// cycle on. No box, and the cycles count on as after any failed fetch.
TEST_F(PollFixture, FirstFetchFailingWithNoCopyIsOneFailureSaidOnce) {
  TLoopbackServer server(TLoopbackReply(TLoopbackServer::response(503, "busy")));
  StartAt(server);
  SetDebug(true);
  Tick();
  EXPECT_EQ(Read(WorkFile(KErrLogFileName)),
            "2026-12-14 13:05:00 Could not fetch " + server.url("/index.htm") + ": status 503\r\n");
  Tick();
  Tick();
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(F().liCycles, 3);
  EXPECT_EQ(F().stats.fetches, 3);
  EXPECT_EQ(F().stats.fetchFailures, 3);
  EXPECT_EQ(F().stats.errors, 3);
  EXPECT_EQ(LogPane(), (std::vector<std::string>{"2026-12-14 13:05:00 Could not fetch " + server.url("/index.htm") +
                                                 ": status 503"}));
  EXPECT_FALSE(std::filesystem::exists(WorkFile("TmpFrmWeb.txt")));

  server.setReply(Ok(ValidPage()));
  Tick();
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(PageCopy(), ValidPage());
  EXPECT_EQ(F().liCycles, 4);
  EXPECT_EQ(Harvest().back().substr(Harvest().back().size() - 6), ",    3");
  // One good fetch does not end the trouble: ten minutes of answers do.
  EXPECT_EQ(LogPane().size(), 1u);
  SetClock(TDateTime(QDate(2026, 12, 14), QTime(13, 15, 1)));
  Tick();
  ASSERT_EQ(LogPane().size(), 3u);
  EXPECT_EQ(LogPane()[1], "2026-12-14 13:15:01 same again 2 times until 2026-12-14 13:05:00");
  EXPECT_EQ(LogPane()[2], "2026-12-14 13:15:01 The device answers again: no failed fetch for 10 min; 3 fetches failed "
                          "from 2026-12-14 13:05:00 to 2026-12-14 13:05:00");
}

// A page copy that cannot be written costs no reading: the record is made
// from the page as fetched, the raw pane shows it, the earlier copy stays,
// and the failed save is one line in the log. The next good save goes
// through.
TEST_F(PollFixture, PageThatCannotBeSavedStillGivesItsReading) {
  TLoopbackServer server(Ok(ValidPage()));
  StartAt(server);
  SetDebug(true);
  Tick();
  ASSERT_EQ(F().liCycles, 1);
  // The page is written into the copy kept from last time first; a folder in
  // its place makes that fail even for root.
  std::filesystem::create_directory(WorkFile("TmpFrmWeb.txt.old"));
  const std::string page = PageWith(KFmtLine, "ABCD0123-22157,111.11,111.11");
  server.setReply(Ok(page));
  Tick();
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(PageCopy(), ValidPage());
  EXPECT_EQ(Raw(), LinesOf(page));
  EXPECT_EQ(F().sDataFrmDeviceN, "ABCD0123-22157,111.11,111.11");
  EXPECT_EQ(Harvest().back(), "26c14n05,1,-2215,    1");
  EXPECT_EQ(F().liCycles, 2);
  ASSERT_EQ(LogPane().size(), 1u);
  EXPECT_NE(LogPane()[0].find("The page copy was not kept (the reading was): "), std::string::npos) << LogPane()[0];
  EXPECT_NE(LogPane()[0].find("TmpFrmWeb.txt"), std::string::npos) << LogPane()[0];

  std::filesystem::remove(WorkFile("TmpFrmWeb.txt.old"));
  Tick();
  EXPECT_EQ(PageCopy(), page);
  EXPECT_EQ(F().liCycles, 3);
}

// A page that arrived whole but holds no reading: the error its decoding
// raises says what was wrong with the page, not only which field was empty.
TEST_F(PollFixture, DecodeErrorNamesWhatWasWrongWithThePage) {
  const std::string head = "<html>\r\n<head>\r\n<title>Device</title>\r\n</head>\r\n";
  struct TCase {
    const char* name;
    std::string body;
    std::string cause;
  } cases[] = {
      {"gzip-encoded body", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8) + "compressed", "page is gzip-encoded"},
      {"no data line", head + KFmtLine + "\r\n", "line 6 is missing"},
      {"no format-code line", "<html>\r\n<p>short</p>\r\n", "line 5 is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(WorkFile(std::string(KDataLogFileName) + KJournalSuffix));
    TLoopbackServer server(Ok(c.body));
    StartAt(server, "1");
    Tick();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("(the page from " + server.url("/index.htm") + ": " + c.cause + ")"), std::string::npos)
        << boxes[0];
    ASSERT_EQ(LogPane().size(), 1u);
    EXPECT_NE(LogPane()[0].find(c.cause), std::string::npos) << LogPane()[0];
    EXPECT_EQ(F().liCycles, 0);
    DestroyTavloForms();
    boxes.clear();
  }
}

// ---- What is said of the address and of a failure -----------------------------

TEST(FetchOutcome, AddressesLoseTheirPasswordAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://demo:Secret@127.0.0.1:8080/index.htm", "http://demo@127.0.0.1:8080/index.htm"},
      {"demo:Secret@127.0.0.1:8080/index.htm", "demo@127.0.0.1:8080/index.htm"},
      {"https://demo:S:e@c@127.0.0.1/x", "https://demo@127.0.0.1/x"},
      {"demo:p%40ss@[::1]:80\\x.htm", "demo@[::1]:80\\x.htm"},
      {"http://:pw@host/", "http://@host/"},
      {"http://demo@host/", "http://demo@host/"},
      {"http://host:8080/a@b:c", "http://host:8080/a@b:c"},
      {"127.0.0.1:8080/page?u=a:b@c", "127.0.0.1:8080/page?u=a:b@c"},
      {"host/x?next=http://a:b@c/", "host/x?next=http://a:b@c/"},
      {"127.0.0.1:8080/", "127.0.0.1:8080/"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) {
    EXPECT_EQ(UrlWithoutPassword(url), shown) << url;
    EXPECT_EQ(UrlWithoutPassword(shown), shown) << url;
  }
}

// The words the client's three ways of failing use (libcurl, the plain
// socket, the response reader), each under the reason an alert expects.
TEST(FetchOutcome, EveryWordingOfTheClientHasItsReason) {
  const struct {
    bool complete;
    int status;
    const char* text;
    TFetchFailure reason;
  } cases[] = {
      {true, 404, "", TFetchFailure::Status},
      {true, 302, "", TFetchFailure::Status},
      {false, 500, "connection refused", TFetchFailure::Refused},
      {false, 500, "no route to host", TFetchFailure::Unreachable},
      {false, 500, "network is unreachable", TFetchFailure::Unreachable},
      {false, 500, "could not resolve host: nowhere.invalid", TFetchFailure::Unreachable},
      {false, 500, "no answer for 90 s", TFetchFailure::Timeout},
      {false, 200, "no complete answer within 5 min", TFetchFailure::Timeout},
      {false, 500, "connection timed out after 3001 milliseconds", TFetchFailure::Timeout},
      {false, 500, "certificate problem: self-signed certificate", TFetchFailure::Tls},
      {false, 500, "certificate refused: no alternative certificate subject name matches", TFetchFailure::Tls},
      {false, 500, "TLS handshake failed (OpenSSL/3.0: error:0A00010B:SSL routines::wrong version number)",
       TFetchFailure::Tls},
      {false, 200, "response over 4 MB", TFetchFailure::TooLarge},
      {false, 200, "response cut short (response head over 100 KB)", TFetchFailure::TooLarge},
      {false, 200, "response cut short (transfer closed with 10 bytes remaining to read)", TFetchFailure::Malformed},
      {false, 200, "response cut short (recv failure: Connection reset by peer)", TFetchFailure::Malformed},
      {false, 500, "not an HTTP response", TFetchFailure::Malformed},
      {false, 500, "malformed status line", TFetchFailure::Malformed},
      {false, 500, "empty reply from server", TFetchFailure::Malformed},
      {false, 500, "connection closed before the response head ended", TFetchFailure::Malformed},
      {false, 200, "something new", TFetchFailure::Malformed},
      {false, 500, "abandoned", TFetchFailure::Other},
      {false, 500, "protocol \"ftp\" not supported", TFetchFailure::Other},
      {false, 500, "socket: too many open files", TFetchFailure::Other},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FetchFailureName(ClassifyFetchFailure(c.complete, c.status, c.text)), std::string(FetchFailureName(c.reason)))
        << c.text;
}
