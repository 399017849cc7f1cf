// The host's network as far as it decides the host's public addresses: its
// usable global addresses and its default routes, per family. The agent
// listens for the kernel's routing events and compares fingerprints.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "files/os.h"

namespace tavrel {

class networkWatch {
 public:
  networkWatch() = default;

  // Subscribes to the kernel's address, route and link events.
  static error open(networkWatch& made);

  // Ready to read when events are pending.
  int fd() const { return socket_.get(); }

  // Takes every pending event off the socket. True when one of them may
  // change the fingerprint: a link, an address or a default route (routes to
  // other places are not looked at), or events lost to a full buffer.
  bool drain();

 private:
  fileDescriptor socket_;
};

// The fingerprint as the kernel gives it now: one line per usable global
// address (not tentative, not failed or deprecated; temporary ones included)
// and per default route of the main table, loopback left out, sorted.
error networkFingerprint(std::string& fingerprint);

// Whether the fingerprint holds a default route of either family: without
// one, no request can leave the host yet.
bool hasDefaultRoute(std::string_view fingerprint);

}  // namespace tavrel
