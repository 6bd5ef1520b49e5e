#pragma once
// What a fetch of the watched page came to, in the terms the published
// metrics use, and the watched address as it may be shown to anyone.
//
// A failed fetch is put into one of a small fixed set of reasons, read from
// what the HTTP client tells (its status, whether the response was whole, and
// the few words of its error text); the set never grows at run time, so a
// failure counter labelled with it stays a handful of series. "decode" is a
// page that arrived whole but gave no reading; the client never gives it.
//
// A user name and password written into the address ("http://ann:pw@host")
// are what the fetch signs in with; every text that leaves the process shows
// the address with the password taken out ("http://ann@host"), and a device's
// secret (a key in the path, [Device] Secret) as "***": SafeToShow.
#include <array>
#include <cstdint>
#include <string>

namespace tavlo {

// The watched page's address as the fetch builds it from the host and page
// texts.
std::string WatchedUrlOf(const std::string& host, const std::string& page);

enum class TFetchFailure {
  Refused,      // the device's address answered, but no program listens there
  Unreachable,  // no way to the device: no route, no such host name
  Timeout,      // the device stopped sending, or took too long in all
  Status,       // a whole response, but not a 2xx one
  Tls,          // the handshake or the certificate check failed
  TooLarge,     // a body (or head) over the client's limit
  Malformed,    // an answer cut short or not HTTP at all
  Decode,       // a whole page that held no reading
  Other,        // anything else: no host given, a scheme not supported, the close
};

inline constexpr std::array<TFetchFailure, 9> KFetchFailures = {
    TFetchFailure::Refused,  TFetchFailure::Unreachable, TFetchFailure::Timeout,
    TFetchFailure::Status,   TFetchFailure::Tls,         TFetchFailure::TooLarge,
    TFetchFailure::Malformed, TFetchFailure::Decode,     TFetchFailure::Other,
};

// The label value: "refused", "unreachable", "timeout", "status", "tls",
// "too_large", "malformed", "decode", "other".
const char* FetchFailureName(TFetchFailure reason);

// Why a fetch that gave no page failed. `complete` and `status` are the
// client's Complete() and ResultCode(), `errorText` its ErrorText() (empty
// for a whole response).
TFetchFailure ClassifyFetchFailure(bool complete, int status, const std::string& errorText);

// The upper bounds, in seconds, of the fetch-duration histogram's buckets:
// from a quick answer on the LAN to the client's 90 s stall limit.
inline constexpr std::array<double, 13> KFetchDurationBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                                 1,     2.5,  5,     10,   30,  90};

// How long the requests to the device took.
struct TFetchDurations {
  // Requests per bucket, not summed up: counts[i] took more than bound i-1
  // and at most bound i; the last counts those over every bound.
  std::array<int64_t, KFetchDurationBounds.size() + 1> counts{};
  double sumSeconds = 0;
  int64_t count = 0;
  void Observe(double seconds);
};

// The address with the password of its user information taken out:
// "http://ann:pw@host/x" gives "http://ann@host/x", "ann:pw@host" gives
// "ann@host"; an address without one is returned as it is.
std::string UrlWithoutPassword(const std::string& url);

struct THttpOptions;

// The text as it may be shown or written anywhere (a message, a pane, the
// page copy, a published page or metric, an alert's environment): the
// device's secret, wherever it stands, as "***", and every address in it
// (each word that is one) without its password. A text that holds neither
// comes back as it is. The fetch itself uses the address as written.
std::string SafeToShow(const std::string& text, const THttpOptions& device);

}  // namespace tavlo
