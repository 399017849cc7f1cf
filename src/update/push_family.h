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
#include "files/sandbox.h"
#include "update/push_result.h"

namespace tavrel {

// The server the pushes go to, and the token they carry.
struct endpoint {
  std::string url;
  std::string token;
};

// The time limits of one family's request, each counted by the program
// itself from the start of what it limits, whatever libcurl does: the whole
// exchange, redirects and the reading of the answer included; the name
// lookup; each TCP connection attempt, one address after another (a path
// that drops packets costs this long per address); and each TLS handshake.
struct requestLimits {
  std::chrono::milliseconds exchange{20000};
  std::chrono::milliseconds tlsHandshake{10000};
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds lookup{5000};
};

inline constexpr std::size_t maxAnswerBytes = 4096;
inline constexpr int maxRedirects = 10;

// Told, once, when the requests of a cycle have run for a second, which
// families are still under way: a person at a terminal learns what is taking
// its time.
using stillWaiting = std::function<void(const std::vector<addressFamily>& families)>;

// Sends the update request over each of families at once and tells how each
// ended, in the same order. Each looks the server's name up for its family,
// and tries the addresses in the order the resolver gives them, until one
// connects: exactly one request reaches the server per family. A family
// whose addresses this host has no route to, or that the name has none of
// while another family's lookup found some, is not applicable here; when no
// family is, none is (the host reaches the server by no way at all, which is
// a failure). Never fails: every failure is told in its record's Error, and
// the token never appears there. Blocks for at most about limits.exchange.
std::vector<familyOutcome> pushFamilies(const endpoint& server, const std::vector<addressFamily>& families,
                                        const requestLimits& limits = {}, const stillWaiting& waiting = {});

// The same for one family.
familyOutcome pushFamily(const endpoint& server, addressFamily family, const requestLimits& limits = {});

// How far a connection to the server got over one family, without a request:
// the name resolved, a TCP connection opened and, for https, the TLS
// handshake verified the certificate.
struct familyProbe {
  error failed;               // why not, in the words of a request's failures; nothing when all went
  bool notApplicable = false;  // this host has no way to the server over the family: normal
  std::string fix;            // what mends the failure, when the program can tell
};

// Probes url over each of families at once, by the same way as a push,
// without the token or any request.
std::vector<familyProbe> probeFamilies(const std::string& url, const std::vector<addressFamily>& families,
                                       const requestLimits& limits);

// Readies a child process of the program for the requests it is to make:
// libcurl and what it loads are loaded, then the process is confined for
// good (confineForRequests). Every request the program makes runs in such
// a child.
confinement enterRequestSandbox();

// The probes of probeFamilies, made in such a child, and the confinement
// that held there. When no child can be had, every probe fails with why.
struct confinedProbes {
  std::vector<familyProbe> probes;
  confinement held;
};
confinedProbes probeFamiliesConfined(const std::string& url, const std::vector<addressFamily>& families,
                                     const requestLimits& limits);

}  // namespace tavrel
