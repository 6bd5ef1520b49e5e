#include "poll/FetchOutcome.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/HttpClient.h"

namespace tavlo {

std::string WatchedUrlOf(const std::string& host, const std::string& page) {
  std::string url = host;
  if (!host.empty() && host.back() != '/' && host.back() != '\\') url += "/";
  return url + page;
}

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool Has(const std::string& text, const char* words) { return text.find(words) != std::string::npos; }

}  // namespace

const char* FetchFailureName(TFetchFailure reason) {
  switch (reason) {
    case TFetchFailure::Refused: return "refused";
    case TFetchFailure::Unreachable: return "unreachable";
    case TFetchFailure::Timeout: return "timeout";
    case TFetchFailure::Status: return "status";
    case TFetchFailure::Tls: return "tls";
    case TFetchFailure::TooLarge: return "too_large";
    case TFetchFailure::Malformed: return "malformed";
    case TFetchFailure::Decode: return "decode";
    case TFetchFailure::Other: break;
  }
  return "other";
}

// The client's words, from its own limits (stall, deadline, size), from the
// system (strerror, lower-cased first letter), from libcurl and from the
// response reader. The order matters where one text holds another's words:
// "response cut short (response over 4 MB)" is a size, not a cut.
TFetchFailure ClassifyFetchFailure(bool complete, int status, const std::string& errorText) {
  if (complete) return TFetchFailure::Status;  // whole, so only its status can have failed it
  const std::string t = Lower(errorText);
  if (Has(t, "response over") || Has(t, "head over") || Has(t, "maximum file size")) return TFetchFailure::TooLarge;
  if (Has(t, "no answer for") || Has(t, "no complete answer within") || Has(t, "timed out") ||
      Has(t, "timeout"))
    return TFetchFailure::Timeout;
  if (Has(t, "certificate") || Has(t, "tls") || Has(t, "ssl")) return TFetchFailure::Tls;
  if (Has(t, "connection refused")) return TFetchFailure::Refused;
  if (Has(t, "no route to host") || Has(t, "unreachable") || Has(t, "resolve") ||
      Has(t, "name or service not known"))
    return TFetchFailure::Unreachable;
  // An answer began and broke off, or was no HTTP answer at all. A status
  // read before the break shows the device did answer.
  if (Has(t, "cut short") || Has(t, "not an http response") || Has(t, "status line") ||
      Has(t, "empty reply") || Has(t, "transfer closed") || Has(t, "response head") || Has(t, "content-length") ||
      Has(t, "chunk") || Has(t, "weird server reply") || Has(t, "http version") || Has(t, "recv failure") ||
      Has(t, "connection reset") || Has(t, "header") || Has(t, "interim") ||
      Has(t, "transfer coding") || Has(t, "nul byte"))
    return TFetchFailure::Malformed;
  // Words not known here, after a status line had come: the answer broke off.
  if (status != KHttpNoResponse) return TFetchFailure::Malformed;
  return TFetchFailure::Other;
}

void TFetchDurations::Observe(double seconds) {
  size_t i = 0;
  while (i < KFetchDurationBounds.size() && seconds > KFetchDurationBounds[i]) ++i;
  ++counts[i];
  sumSeconds += seconds;
  ++count;
}

std::string UrlWithoutPassword(const std::string& url) {
  // "://" names a scheme only before the first "/" (a query may hold a URL),
  // as the client reads it.
  const size_t scheme = url.find("://");
  const bool hasScheme = scheme != std::string::npos && url.find('/') > scheme;
  const size_t from = hasScheme ? scheme + 3 : 0;
  // A "\" ends the host for the client as a "/" does.
  const size_t authorityEnd = std::min(url.find_first_of("/?#\\", from), url.size());
  const size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
  if (at == std::string::npos || at < from || at >= authorityEnd) return url;
  const size_t colon = url.find(':', from);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon) + url.substr(at);
}

std::string SafeToShow(const std::string& text, const THttpOptions& device) {
  const std::string out = MaskSecret(text, device.secret);
  // A password stands only between "user:" and "@" in an address: each word
  // that holds an "@" is read as one. Words end where an address cannot go
  // on (blanks, quotes, brackets of a message).
  if (out.find('@') == std::string::npos) return out;
  static constexpr std::string_view KEnds = " \t\r\n\"'<>(),";
  std::string safe;
  safe.reserve(out.size());
  size_t i = 0;
  while (i < out.size()) {
    const size_t end = std::min(out.find_first_of(KEnds, i), out.size());
    const std::string word = out.substr(i, end - i);
    safe += word.find('@') == std::string::npos ? word : UrlWithoutPassword(word);
    if (end < out.size()) safe += out[end];
    i = end + 1;
  }
  return safe;
}

}  // namespace tavlo
