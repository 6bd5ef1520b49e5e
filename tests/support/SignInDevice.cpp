/*
 * Plays the device's side of an HTTP sign-in and makes the certificate a TLS test needs. Each
 * request goes to operator(), which lets Accepts judge its Authorization header and replies with
 * either the page or a 401 carrying the challenge. Nothing is remembered between requests: realm
 * and nonce are constants, so an answer can be checked by hashing again from the device's own user
 * and password. TDeviceCertificate stands apart from this and gets its files and pin by running
 * openssl through a shell.
 */
#include "support/SignInDevice.h"

#include <QProcess>
#include <map>
#include <openssl/evp.h>
#include <strings.h>

namespace tavlo::test {

namespace {

// Sent in the challenge and expected back by Accepts, so both sides must take them from here.
constexpr const char* KRealm = "device@loopback";
constexpr const char* KNonce = "5f2a9c0e7b31d4a8";

// Lower-case digits matter: the result is compared as text and, for the inner hashes, is itself
// hashed again as text.
std::string Hex(const std::string& text, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, md, nullptr);
  static const char* const KDigits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += KDigits[digest[i] >> 4];
    out += KDigits[digest[i] & 15];
  }
  return out;
}

std::string Base64(const std::string& text) {
  // Four characters for every started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 5 bytes need 4 * 2 + 1 = 9, and the resize below leaves 8.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The name="value" (or name=value) pairs of a Digest header.
std::map<std::string, std::string> DigestFields(const std::string& value) {
  std::map<std::string, std::string> fields;
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == ',')) ++i;
    const size_t eq = value.find('=', i);
    // A malformed tail ends the parse here or at an unclosed quote; the fields read before it are
    // kept.
    if (eq == std::string::npos) break;
    std::string name = value.substr(i, eq - i);
    i = eq + 1;
    std::string v;
    // A quoted value may hold commas, as a uri can, so it runs to the closing quote and not to the
    // next comma.
    if (i < value.size() && value[i] == '"') {
      const size_t close = value.find('"', i + 1);
      if (close == std::string::npos) break;
      v = value.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      const size_t comma = std::min(value.find(',', i), value.size());
      v = value.substr(i, comma - i);
      i = comma;
    }
    fields[name] = v;
  }
  return fields;
}

// What a shell command printed, and whether it ended well.
bool Shell(const std::string& command, std::string& said) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start("sh", {"-c", QString::fromStdString(command)});
  // False after 30 seconds or when the shell could not be started; the output so far is still
  // handed back.
  const bool finished = p.waitForFinished(30000);
  said = p.readAll().toStdString();
  return finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

// The folder is joined to the serial as it is, so it must end in '/', as TempDir::path() does. The
// pin is worked out only once the certificate exists.
TDeviceCertificate::TDeviceCertificate(const std::string& folder, const std::string& serial) {
  cert = folder + serial + ".pem";
  key = folder + serial + ".key";
  // An EC key is made in milliseconds where RSA takes a noticeable while.
  made = Shell("openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout '" + key +
                   "' -out '" + cert + "' -days 2 -subj /CN=" + serial + " -addext subjectAltName=DNS:" + serial,
               said) &&
         Shell("openssl x509 -in '" + cert + "' -pubkey -noout | openssl pkey -pubin -outform der | "
               "openssl dgst -sha256 -binary | openssl base64",
               pin);
  while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) pin.pop_back();
  // The prefix is added even after a failure, so a non-empty pin means nothing unless `made` is
  // true.
  pin = "sha256//" + pin;
}

std::string RequestHeader(const std::string& request, const std::string& name) {
  size_t at = request.find("\r\n");
  while (at != std::string::npos) {
    // Starting behind a line end skips the request line; the empty line before the body ends the
    // search.
    const size_t start = at + 2;
    const size_t end = request.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    const std::string line = request.substr(start, end - start);
    // The colon must stand right behind the name, so asking for "Auth" does not match
    // "Authorization"; the length test keeps that index inside the line.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      size_t v = name.size() + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    at = end;
  }
  return std::string();
}

const char* TSignInDevice::Name(TScheme scheme) {
  switch (scheme) {
    case TScheme::Basic: return "Basic";
    case TScheme::DigestMd5: return "Digest MD5";
    case TScheme::DigestSha256: return "Digest SHA-256";
  }
  return "?";
}

bool TSignInDevice::Accepts(const std::string& request) const {
  const std::string auth = RequestHeader(request, "Authorization");
  if (scheme == TScheme::Basic) return auth == "Basic " + Base64(user + ":" + password);
  if (auth.rfind("Digest ", 0) != 0) return false;
  // Looking up an absent field yields an empty string, so a missing nonce or qop fails its
  // comparison below like a wrong one.
  auto f = DigestFields(auth.substr(7));
  const bool sha = scheme == TScheme::DigestSha256;
  // An answer that names no algorithm counts as MD5, so a SHA-256 device refuses it.
  const std::string algorithm = f.count("algorithm") ? f["algorithm"] : "MD5";
  if (algorithm != (sha ? "SHA-256" : "MD5")) return false;
  const EVP_MD* md = sha ? EVP_sha256() : EVP_md5();
  const std::string method = request.substr(0, request.find(' '));
  // For "GET /x HTTP/1.1" this is 4 and the uri "/x"; the header's uri must equal it, query
  // included.
  const size_t pathAt = request.find(' ') + 1;
  const std::string uri = request.substr(pathAt, request.find(' ', pathAt) - pathAt);
  if (f["username"] != user || f["realm"] != KRealm || f["nonce"] != KNonce || f["uri"] != uri ||
      f["qop"] != "auth")
    return false;
  const std::string ha1 = Hex(user + ":" + KRealm + ":" + password, md);
  const std::string ha2 = Hex(method + ":" + uri, md);
  // nc and cnonce are the client's choice and enter the hash just as sent.
  return f["response"] == Hex(ha1 + ":" + KNonce + ":" + f["nc"] + ":" + f["cnonce"] + ":auth:" + ha2, md);
}

TLoopbackReply TSignInDevice::operator()(const std::string& request) const {
  if (Accepts(request)) return TLoopbackReply(TLoopbackServer::response(200, page));
  std::string challenge = "Basic realm=\"" + std::string(KRealm) + "\"";
  if (scheme != TScheme::Basic)
    challenge = "Digest realm=\"" + std::string(KRealm) + "\", qop=\"auth\", nonce=\"" + KNonce +
                "\", algorithm=" + (scheme == TScheme::DigestSha256 ? "SHA-256" : "MD5");
  return TLoopbackReply(TLoopbackServer::response(401, refusal, "WWW-Authenticate: " + challenge + "\r\n"));
}

}  // namespace tavlo::test
