// The update request over several address families at once: the runner that
// drives one family's request each (family_request) to its end, and the
// process every request of the program runs in.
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

// A family's request as the runner ended it: its outcome, what mends a
// failure when the program can tell, and whether the family applies here.
struct familyRun {
  familyOutcome outcome;
  std::string fix;
};

// Runs a request of each of families at once, the update request or, with
// probe, a connection alone (no token, no request), to their ends, in the
// same order. Where no family applies, the host reaches the server by no way
// at all: each is then a family that got no answer.
std::vector<familyRun> runFamilies(const endpoint& server, const std::vector<addressFamily>& families,
                                   const requestLimits& limits, bool probe, const stillWaiting& waiting = {});

// Readies a child process of the program for the requests it is to make:
// every descriptor it inherited is closed, libcurl and what it loads are
// loaded and the host's trust store is read, then the process is confined for
// good (confineForRequests). Every request the program makes runs in such
// a child.
confinement enterRequestSandbox();

}  // namespace tavrel
