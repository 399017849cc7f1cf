// Why a request got no answer, in the program's own words: the common causes
// in Portuguese, anything else in libcurl's words; and what mends it.
#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// What libcurl tells of a transfer that failed before an answer came.
struct transferFailure {
  int code = 0;              // libcurl's CURLcode
  int osErrno = 0;           // the system's error for a failed connection
  long verifyResult = 0;     // OpenSSL's verdict on the certificate; 0 when it passed (or was not reached)
  bool connected = false;    // the TCP connection was made
  bool tlsTimedOut = false;  // the program's own limit on the TLS handshake ran out
  bool connectTimedOut = false;   // the program's own limit on the TCP connection ran out
  bool exchangeTimedOut = false;  // the program's own limit on the whole exchange ran out
  long exchangeLimitSeconds = 20;
  long tlsLimitSeconds = 10;
  long connectLimitSeconds = 5;
  std::string libcurlText;   // libcurl's own description
};

// The cause as the user reads it after "Post \"URL\": ".
std::string failureCause(const transferFailure& failure);

// What mends it, as check suggests it; empty when the program cannot tell.
// caFile names the certificates the program trusts.
std::string failureFix(const transferFailure& failure, std::string_view caFile);

}  // namespace tavrel
