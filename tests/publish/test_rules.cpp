// What the server takes as a listening address, a host name list and a Host
// it answers for: the rules alone, without sockets.
#include <gtest/gtest.h>

#include "publish/PublishServer.h"

namespace tavlo::test {
namespace {

// Pins down three text rules by table: which strings count as a listening address, how a
// comma-separated name list is parsed, and which Host values are accepted for a given bind
// address. Each row carries its expected verdict, and a loop compares it with what the function
// returns. The EXPECT macros carry on after a failure, so one run reports every wrong row. The
// tests share no state and can run in any order.
TEST(PublishRules, ListenAddressesAreWrittenInFull) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true}, {"0.0.0.0", true}, {"192.168.10.255", true}, {"::", true}, {"::1", true},
      {"fe80::1", true}, {"2001:db8:0:0:0:0:0:1", true}, {"::ffff:127.0.0.1", true},
      {"", false}, {"0", false}, {"127.1", false}, {"2130706433", false}, {"0x7f.1", false}, {"0x7f.0.0.1", false},
      {"127.0.0.01", false}, {"256.0.0.1", false}, {"1.2.3.4.5", false}, {"1.2.3.", false}, {" 127.0.0.1", false},
      {"localhost", false}, {"[::1]", false}, {"fe80::1%eth0", false}, {":::", false},
  };
  // The text is streamed so that a failing row names itself; for the empty string nothing is
  // printed.
  for (const auto& c : cases) EXPECT_EQ(IsListenAddress(c.text), c.ok) << c.text;
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
  // The whole 127.x.x.x range counts as loopback, not just 127.0.0.1.
  EXPECT_TRUE(IsLoopbackAddress("127.8.9.10"));
  EXPECT_TRUE(IsLoopbackAddress("::1"));
  // The wildcard addresses include loopback but also take in every other interface, so they must
  // not count as it.
  EXPECT_FALSE(IsLoopbackAddress("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackAddress("::"));
}

TEST(PublishRules, HostNamesAreAListOfDnsNames) {
  // Starts false, so the true expected below has to come from the call.
  bool ok = false;
  EXPECT_EQ(ParseHostNames("", ok), std::vector<std::string>{});
  EXPECT_TRUE(ok);
  // Blanks around commas go, letters are lowered and order is kept: " Tavlo.LAN" becomes
  // "tavlo.lan".
  EXPECT_EQ(ParseHostNames(" Tavlo.LAN, box-2.example  ,x", ok), (std::vector<std::string>{"tavlo.lan", "box-2.example", "x"}));
  EXPECT_TRUE(ok);
  // An empty result alone doesn't mean refusal, since the empty list is valid, so both are
  // checked. The flag is still true here, so the first entry also shows that a refusal clears it.
  for (const char* bad : {"evil/x", "a b:80", "-a", ".a", "caf\xe9", "a\"b"}) {
    EXPECT_TRUE(ParseHostNames(bad, ok).empty()) << bad;
    EXPECT_FALSE(ok) << bad;
  }
}

TEST(PublishRules, TheHostMustNameThisServer) {
  const std::vector<std::string> listed{"tavlo.lan"};
  const struct {
    const char* bind;
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", "", true},  // no browser leaves it out
      {"127.0.0.1", "localhost", true},
      {"127.0.0.1", "LocalHost:8080", true},
      {"127.0.0.1", "localhost:", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.3.4.5:99", true},
      {"127.0.0.1", "[::1]:8080", true},
      {"127.0.0.1", "tavlo.lan", true},
      {"127.0.0.1", "evil.example", false},
      {"127.0.0.1", "localhost.", false},
      {"127.0.0.1", "localhost.evil.example", false},
      {"127.0.0.1", "127.1", false},
      {"127.0.0.1", "2130706433", false},
      {"127.0.0.1", "10.0.0.1", false},
      {"127.0.0.1", "::1", false},  // without brackets a port cannot be told apart
      {"127.0.0.1", "[::1", false},
      {"127.0.0.1", "localhost:80x", false},
      {"127.0.0.1", "localhost:80:80", false},
      {"::1", "localhost", true},
      {"::1", "evil.example", false},
      {"0.0.0.0", "10.0.0.1:8080", true},
      {"0.0.0.0", "[2001:db8::1]", true},
      {"0.0.0.0", "localhost", true},
      {"0.0.0.0", "tavlo.lan", true},
      {"0.0.0.0", "evil.example", false},
      {"0.0.0.0", "10.0.0.1.nip.io", false},
      {"0.0.0.0", "010.0.0.1", false},
      {"::", "[fe80::1]", true},
      {"::", "evil.example:8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HostAllowed(c.host, c.bind, listed), c.allowed) << c.bind << " " << c.host;
}

}  // namespace
}  // namespace tavlo::test
