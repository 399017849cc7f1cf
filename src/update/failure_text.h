// Why a request got no answer: libcurl's facts sorted into a kind, and the
// one table that gives each kind its words and what mends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/push_record.h"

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

// A failure's kind with the facts its words need.
struct failureFacts {
  failureKind kind = failureKind::transfer;
  std::int64_t osErrno = 0, curlCode = 0, verifyResult = 0, lookupCode = 0;
  long limitSeconds = 0;       // the limit that ran out
  std::size_t addresses = 0;   // noAddressAnswered: how many were tried
  std::string host;            // noAddressAnswered: whose
  std::string words;           // the resolver's, libcurl's or the system's own words, where the kind has none
  bool connected = false;      // exchangeTimedOut: the connection was made
};

// libcurl's facts as a kind.
failureFacts factsOf(const transferFailure& failure);

// The cause as the user reads it after "Post \"URL\": ".
std::string causeOf(const failureFacts& facts);

// An unanswered request's ending: the kind and its facts, the cause in its
// words, and the URL it concerns (shown without its password; "" for none).
requestEnding unansweredEnding(const failureFacts& facts, std::string_view url);

// What mends an ending nobody answered, as check suggests it; empty when the
// program cannot tell. caFile names the certificates the program trusts.
std::string failureFix(const requestEnding& ending, std::string_view caFile);

}  // namespace tavrel
