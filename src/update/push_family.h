// The update request for one address family: one authenticated POST over a
// connection forced to that family, whose answer is the server's record.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/push_result.h"

namespace tavrel {

enum class addressFamily { v4, v6 };
// "tcp4" or "tcp6", as the User-Agent names the family.
std::string_view familyName(addressFamily family);

// The server the pushes go to, and the token they carry.
struct endpoint {
  std::string url;
  std::string token;
};

// The time limits of one request: the whole exchange, redirects and the
// reading of the answer included, and the TLS handshake of each connection.
struct requestLimits {
  std::chrono::milliseconds exchange{20000};
  std::chrono::milliseconds tlsHandshake{10000};
};

inline constexpr std::size_t maxAnswerBytes = 4096;
inline constexpr int maxRedirects = 10;

// What the requests of one push cycle share. The IPv6 request resumes the TLS
// session that the IPv4 request set up with the server it has just verified,
// and runs on the same libcurl handle, which keeps the trust store loaded: the
// system bundle costs tens of milliseconds to read and parse, once per cycle
// instead of once per request. No connection and no name lookup is shared.
class pushSession {
 public:
  pushSession();
  ~pushSession();
  pushSession(const pushSession&) = delete;
  pushSession& operator=(const pushSession&) = delete;
  void* share() const { return share_; }
  void* handle() const { return handle_; }

 private:
  void* share_ = nullptr;
  void* handle_ = nullptr;
};

// Sends the update request over family and tells how it ended. Never fails:
// every failure is told in the record's Error, and the token never appears
// there. Blocks for at most about limits.exchange.
familyOutcome pushFamily(const endpoint& server, addressFamily family, const requestLimits& limits = {},
                         const pushSession* session = nullptr);

}  // namespace tavrel
