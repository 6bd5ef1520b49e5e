#pragma once
// A device that asks for a sign-in as real ones do, for TLoopbackServer: a
// request without a good Authorization is answered 401 with the challenge of
// its scheme (Basic, or Digest with MD5 or SHA-256, qop=auth), one with a good
// one gets the page. The Digest answer is checked in full (the hash of user,
// realm, password, nonce, nc, cnonce, method and uri), so a client that
// hashes wrongly is refused as a device would refuse it.
#include <string>

#include "support/LoopbackServer.h"

namespace tavlo::test {

struct TSignInDevice {
  enum class TScheme { Basic, DigestMd5, DigestSha256 };
  TScheme scheme = TScheme::Basic;
  std::string user;
  std::string password;
  std::string page = "signed in";
  // The 401's body; devices send a short page or none.
  std::string refusal = "401 Unauthorized";

  TLoopbackReply operator()(const std::string& request) const;
  // Whether the request's Authorization is a good one for this device.
  bool Accepts(const std::string& request) const;
  static const char* Name(TScheme scheme);
};

// A self-signed certificate as a bridge makes its own: it names the device's
// serial, never its address ("CN=<serial>", subjectAltName DNS:<serial>),
// made by openssl in the folder as <serial>.pem and <serial>.key, with its
// pin ("sha256//...") worked out by openssl itself, not by the program.
struct TDeviceCertificate {
  TDeviceCertificate(const std::string& folder, const std::string& serial);
  std::string cert, key, pin;
  std::string said;  // what openssl said
  bool made = false;
};

// The value of the request head's header (name in any case); empty when absent.
std::string RequestHeader(const std::string& request, const std::string& name);

}  // namespace tavlo::test
