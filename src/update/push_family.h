// The update request for one address family: one authenticated POST over a
// connection forced to that family, whose answer is the server's record.
#pragma once

#include <chrono>
#include <string_view>

#include "update/push_result.h"

namespace tavrel {

inline constexpr std::string_view familyV4 = "tcp4";
inline constexpr std::string_view familyV6 = "tcp6";

inline constexpr std::size_t maxAnswerBytes = 4096;
inline constexpr std::chrono::seconds exchangeTimeLimit{20};
inline constexpr std::chrono::seconds tlsHandshakeTimeLimit{10};
inline constexpr int maxRedirects = 10;

// TLS sessions that the requests of one push cycle may resume: the IPv6
// request then skips a full handshake with the server the IPv4 request has
// just verified. Nothing else is shared, no connection above all.
class tlsSessions {
 public:
  tlsSessions();
  ~tlsSessions();
  tlsSessions(const tlsSessions&) = delete;
  tlsSessions& operator=(const tlsSessions&) = delete;
  void* handle() const { return share_; }

 private:
  void* share_ = nullptr;
};

// Sends the update request for family ("tcp4" or "tcp6") and returns its
// outcome. Never fails: every failure is told in the record's Error, and the
// token never appears there. Blocks for at most about 20 seconds.
pushResult pushFamily(std::string_view url, std::string_view token, std::string_view family,
                      const tlsSessions* sessions = nullptr);

}  // namespace tavrel
