// Why a request got no answer, in the program's own words: the common causes
// in Portuguese, anything else in libcurl's words.
#pragma once

#include <string>

namespace tavrel {

// What libcurl tells of a transfer that failed before an answer came.
struct transferFailure {
  int code = 0;              // libcurl's CURLcode
  int osErrno = 0;           // the system's error for a failed connection
  long verifyResult = 0;     // OpenSSL's verdict on the certificate; 0 when it passed (or was not reached)
  bool connected = false;    // the TCP connection was made
  bool tlsTimedOut = false;  // the program's own limit on the TLS handshake ran out
  bool connectTimedOut = false;  // the program's own limit on the TCP connection ran out
  long exchangeLimitSeconds = 20;
  long tlsLimitSeconds = 10;
  long connectLimitSeconds = 5;
  std::string libcurlText;   // libcurl's own description
};

// The cause as the user reads it after "Post \"URL\": ".
std::string failureCause(const transferFailure& failure);

// Whether the request reached no server at all: the name has no address of
// the family, the host has no route or address for it, or the connection
// attempt found no answer. A refused connection or a failed TLS handshake
// reached one.
bool reachedNoServer(const transferFailure& failure);

}  // namespace tavrel
