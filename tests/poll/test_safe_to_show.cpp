// What a text becomes before it is shown or written: the device's secret as
// "***" wherever it stands, and every address in it without its password;
// anything else exactly as it was.
#include <gtest/gtest.h>

#include "platform/HttpClient.h"
#include "poll/FetchOutcome.h"

using tavlo::SafeToShow;
using tavlo::THttpOptions;

TEST(SafeToShow, SecretAndPasswordsOutNothingElseChanged) {
  THttpOptions keyed;
  keyed.secret = "0f9Ae4Kk";
  const THttpOptions none;
  struct TCase {
    const THttpOptions& device;
    std::string text, shown;
  };
  const TCase cases[] = {
      {none, "127.0.0.1:8080/api/0f9Ae4Kk/sensors/5", "127.0.0.1:8080/api/0f9Ae4Kk/sensors/5"},
      {keyed, "127.0.0.1:8080/api/0f9Ae4Kk/sensors/5", "127.0.0.1:8080/api/***/sensors/5"},
      {keyed, "https://0f9Ae4Kk.cloud/v1?key=0f9Ae4Kk&b=0f9Ae4Kk0f9Ae4Kk", "https://***.cloud/v1?key=***&b=******"},
      {keyed, "http://ann:0f9Ae4Kk@host/x", "http://ann@host/x"},
      {none, "http://ann:pw@host/x", "http://ann@host/x"},
      {none, "Could not fetch ann:p@ss@10.0.0.5/x: status 401", "Could not fetch ann@10.0.0.5/x: status 401"},
      {none, "silent since 14:02 (http://u:p@[::1]:81/s.htm)", "silent since 14:02 (http://u@[::1]:81/s.htm)"},
      {none, "\"http://u:p@h/\",\"http://v:q@g/\"", "\"http://u@h/\",\"http://v@g/\""},
      {none, "mail ann@example.org at 12:30, or ann@host:8080/x", "mail ann@example.org at 12:30, or ann@host:8080/x"},
      {none, "host/a:b@c", "host/a:b@c"},
      {keyed, "", ""},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(SafeToShow(c.text, c.device), c.shown) << c.text;
    EXPECT_EQ(SafeToShow(c.shown, c.device), c.shown) << c.text;
  }
}
