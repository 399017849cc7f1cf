// The update request for one address family: one authenticated POST over a
// connection forced to that family, whose answer is the server's record.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "update/push_result.h"

namespace tavrel {

inline constexpr std::string_view familyV4 = "tcp4";
inline constexpr std::string_view familyV6 = "tcp6";

inline constexpr std::size_t maxAnswerBytes = 4096;
inline constexpr std::chrono::seconds exchangeTimeLimit{20};
inline constexpr std::chrono::seconds tlsHandshakeTimeLimit{10};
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

// What a request saw of the server beyond its record: the status of the
// answer (0 when none came: no connection, no TLS, a time limit) and the delay
// its Retry-After header asked for, in seconds (-1 without one).
struct serverReply {
  long status = 0;
  std::int64_t retryAfter = -1;

  bool operator==(const serverReply&) const = default;
};

// Sends the update request for family ("tcp4" or "tcp6") and returns its
// outcome. Never fails: every failure is told in the record's Error, and the
// token never appears there. Blocks for at most about 20 seconds. When reply
// is given, it tells what came back from the server.
pushResult pushFamily(std::string_view url, std::string_view token, std::string_view family,
                      const pushSession* session = nullptr, serverReply* reply = nullptr);

}  // namespace tavrel
