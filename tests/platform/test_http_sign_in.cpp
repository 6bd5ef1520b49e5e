// A sign-in is used for the fetch and never put into a message, so nothing
// needs masking: a one-letter password leaves every reason readable.
#include <gtest/gtest.h>

#include "platform/HttpClient.h"
#include "support/LoopbackServer.h"

using tavlo::THttpClient;
using tavlo::test::TLoopbackServer;

TEST(HttpSignIn, AShortPasswordGarblesNoReason) {
  const int port = TLoopbackServer::unusedPort();
  for (const char* password : {"e", "o", "n"}) {
    SCOPED_TRACE(password);
    THttpClient client({"", false, "demo", password});
    client.HTTPMethod("GET", "http://127.0.0.1:" + std::to_string(port) + "/index.htm");
    EXPECT_FALSE(client.Complete());
    EXPECT_EQ(client.ErrorText(), "connection refused");
  }
}
