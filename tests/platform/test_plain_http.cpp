// Which URLs the client fetches on its own and which it leaves to libcurl,
// and the request it makes of each: the bytes libcurl would send.
#include <gtest/gtest.h>
#include <string>

#include "platform/PlainHttp.h"

using namespace tavlo;

TEST(PlainHttp, RequestIsWhatLibcurlWouldSendAndTheRestIsLeftToIt) {
  struct TCase {
    const char* url;
    const char* target;  // on the request line; nullptr: left to libcurl
    const char* host;    // on "Host:"
  };
  const TCase cases[] = {
      {"127.0.0.1:8080/index.htm", "/index.htm", "127.0.0.1:8080"},
      {"http://192.168.1.20/index.htm", "/index.htm", "192.168.1.20"},
      {"HTTP://10.0.0.5:80/a?b=1#top", "/a?b=1", "10.0.0.5"},
      {"127.0.0.1:8080", "/", "127.0.0.1:8080"},
      {"127.0.0.1:8080?x=1", "/?x=1", "127.0.0.1:8080"},
      {"127.0.0.1:08080/p", "/p", "127.0.0.1:8080"},
      {"127.0.0.1/a/.b/c..d/%41", "/a/.b/c..d/%41", "127.0.0.1"},
      {"127.0.0.1/a\\b.htm", "/a\\b.htm", "127.0.0.1"},
      {"[::1]:8080/p", "/p", "[::1]:8080"},
      {"http://[fe80::1]/p", "/p", "[fe80::1]"},
      // A name is looked up by libcurl, on a thread of its own.
      {"localhost:8080/index.htm", nullptr, nullptr},
      {"device.local/index.htm", nullptr, nullptr},
      // Addresses written other than plainly: libcurl reads them its own way.
      {"127.1/index.htm", nullptr, nullptr},
      {"127.000.000.001/index.htm", nullptr, nullptr},
      {"[0:0:0:0:0:0:0:1]/p", nullptr, nullptr},
      {"[FE80::1]/p", nullptr, nullptr},
      {"[fe80::1%25eth0]/p", nullptr, nullptr},
      // Other schemes, a sign-in in the URL, ports that are not ports.
      {"https://127.0.0.1/index.htm", nullptr, nullptr},
      {"ftp://127.0.0.1/index.htm", nullptr, nullptr},
      {"user:secret@127.0.0.1/index.htm", nullptr, nullptr},
      {"127.0.0.1:0/index.htm", nullptr, nullptr},
      {"127.0.0.1:65536/index.htm", nullptr, nullptr},
      {"127.0.0.1:/index.htm", nullptr, nullptr},
      {"127.0.0.1:80a/index.htm", nullptr, nullptr},
      {"/index.htm", nullptr, nullptr},
      // Dot segments libcurl takes out, and bytes a request line may not hold.
      {"127.0.0.1/a/../b", nullptr, nullptr},
      {"127.0.0.1/./b", nullptr, nullptr},
      {"127.0.0.1/a/..", nullptr, nullptr},
      {"127.0.0.1/a/.", nullptr, nullptr},
      {"127.0.0.1/a\x01", nullptr, nullptr},
      {"127.0.0.1/caf\xc3\xa9", nullptr, nullptr},
      {"127.0.0.1/a b", nullptr, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.url);
    const auto request = PlainRequestFor(c.url, "Tavlo/test");
    if (!c.target) {
      EXPECT_FALSE(request.has_value());
      continue;
    }
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->bytes, std::string("GET ") + c.target + " HTTP/1.0\r\nHost: " + c.host +
                                  "\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\nUser-Agent: Tavlo/test\r\n\r\n");
  }
}
