// check's look at the way to a server, family by family, without a request:
// the name resolved, a TCP connection opened and, for https, the TLS
// handshake verified the certificate; made, as every request is, in a
// confined child.
#pragma once

#include <string>
#include <vector>

#include "error.h"
#include "files/sandbox.h"
#include "update/push_family.h"

namespace tavrel {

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

// The probes of probeFamilies, made in such a child, and the confinement
// that held there. When no child can be had, every probe fails with why.
struct confinedProbes {
  std::vector<familyProbe> probes;
  confinement held;
};
confinedProbes probeFamiliesConfined(const std::string& url, const std::vector<addressFamily>& families,
                                     const requestLimits& limits);

}  // namespace tavrel
