// The update request for one address family: one authenticated POST over a
// connection forced to that family, whose answer is the server's record. The
// requests of a cycle run at once, one per family.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "update/push_result.h"

namespace tavrel {

enum class addressFamily { v4, v6 };
// "tcp4" or "tcp6", as the User-Agent names the family.
std::string_view familyName(addressFamily family);
// "IPv4" or "IPv6", as people read it.
std::string_view familyLabel(addressFamily family);

// The server the pushes go to, and the token they carry.
struct endpoint {
  std::string url;
  std::string token;
};

// The time limits of one request: the whole exchange, redirects and the
// reading of the answer included; the TCP connection alone, from the
// creation of its socket to the server's answer (a path that drops packets
// costs this long); and the TLS handshake of each connection.
struct requestLimits {
  std::chrono::milliseconds exchange{20000};
  std::chrono::milliseconds tlsHandshake{10000};
  std::chrono::milliseconds connect{5000};
};

inline constexpr std::size_t maxAnswerBytes = 4096;
inline constexpr int maxRedirects = 10;

// Told, once, when the requests of a cycle have run for a second, which
// families are still under way: a person at a terminal learns what is taking
// its time.
using stillWaiting = std::function<void(const std::vector<addressFamily>& families)>;

// Sends the update request over each of families at once and tells how each
// ended, in the same order. Each runs on its own connection forced to its
// family, with its own name lookup; they share the trust store, read once.
// Never fails: every failure is told in its record's Error, and the token
// never appears there. Blocks for at most about limits.exchange.
std::vector<familyOutcome> pushFamilies(const endpoint& server, const std::vector<addressFamily>& families,
                                        const requestLimits& limits = {}, const stillWaiting& waiting = {});

// The same for one family.
familyOutcome pushFamily(const endpoint& server, addressFamily family, const requestLimits& limits = {});

// How far a connection to the server got over one family, without a request:
// the name resolved, the TCP connection opened and, for https, the TLS
// handshake verified the certificate.
struct familyProbe {
  error failed;                  // why not, in the words of a request's failures; nothing when all went
  bool reachedNoServer = false;  // no route or address for the family, no such name, or no answer at all
};

// Probes url over each of families at once, without the token or any request.
std::vector<familyProbe> probeFamilies(const std::string& url, const std::vector<addressFamily>& families,
                                       const requestLimits& limits);

}  // namespace tavrel
