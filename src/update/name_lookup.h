// The server's name looked up by the program itself, one family at a time,
// in a thread of its own, so that a name server that never answers costs no
// more than the lookup's limit, and the addresses can be tried one by one.
// And whether this host has a way to an address at all.
#pragma once

#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "update/push_result.h"

namespace tavrel {

// One address of the server, as the system gives it.
struct serverAddress {
  sockaddr_storage socket{};
  std::string text;  // "127.0.0.2", "2001:db8::7"
};

// How a lookup ended.
struct lookupResult {
  enum class ending {
    found,      // addresses, in the order the resolver gave them
    noAddress,  // the name has no address of the family (or is unknown)
    failed      // no answer: the name server did not answer, or failed
  };
  ending end = ending::failed;
  std::vector<serverAddress> addresses;
  std::string cause;  // for failed: why, in Portuguese
  int code = 0;       // for failed: the resolver's EAI_* code
  int osErrno = 0;    // for failed with EAI_SYSTEM: the system's error
};

class nameLookup {
 public:
  // Starts looking host up for family. A literal address, localhost and
  // names under .localhost need no name server and end at once.
  static nameLookup start(const std::string& host, addressFamily family);

  nameLookup() = default;

  // Readable once the lookup has ended; -1 when it ended at once.
  int fd() const;
  // Whether it has ended; then result() tells how.
  bool done() const;
  lookupResult result() const;

 private:
  struct shared;
  std::shared_ptr<shared> state_;
};

// Whether this host has a way to address: a route, and a source address of
// the family from which a global address can be reached (an IPv6 link-local
// address reaches no global one). Sends nothing. why receives the cause when not.
bool routeTo(const serverAddress& address, std::string& why);

}  // namespace tavrel
