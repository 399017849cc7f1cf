/*
 * Turns a host name into the addresses of one family without making the caller wait, and tells
 * whether this host has a usable route to such an address. A literal address or a localhost name
 * is answered inside start; any other name goes to getaddrinfo on a detached thread. That thread
 * and the nameLookup share one state: the thread stores the result, sets done and then writes the
 * eventfd that fd() hands out for polling. Callers take result() once done() is true. routeTo
 * stands apart and works on an address already found.
 */
#include "update/name_lookup.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

#include "files/os.h"
#include "files/text.h"

namespace tavrel {

// Owned jointly by the nameLookup and its thread, so it lives until the last of them lets go. The
// lock guards done and result; ready is set before the thread starts and not changed afterwards,
// so it is read without the lock.
struct nameLookup::shared {
  std::mutex lock;
  bool done = false;
  lookupResult result;
  fileDescriptor ready;  // an eventfd, written once done
};

namespace {

int familyOf(addressFamily family) { return family == addressFamily::v6 ? AF_INET6 : AF_INET; }

// The copy is capped at the size of the socket field. The text comes from inet_ntop, which writes
// the bare address: a port or an IPv6 scope stays only in the socket copy.
serverAddress addressFrom(const sockaddr* from, socklen_t length) {
  serverAddress address;
  std::memcpy(&address.socket, from, std::min<std::size_t>(length, sizeof address.socket));
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = from->sa_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(from)->sin6_addr)
                                                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(from)->sin_addr);
  ::inet_ntop(from->sa_family, raw, text, sizeof text);
  address.text = text;
  return address;
}

// The address written as text, when the host is one: no lookup needed.
bool literal(std::string host, int family, serverAddress& address) {
  // "[::1]" becomes "::1", the form inet_pton accepts; "[]" is left whole and fails there.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (family == AF_INET6) {
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, host.c_str(), &six.sin6_addr) != 1) return false;
    address = addressFrom(reinterpret_cast<const sockaddr*>(&six), sizeof six);
    return true;
  }
  sockaddr_in four{};
  four.sin_family = AF_INET;
  if (::inet_pton(AF_INET, host.c_str(), &four.sin_addr) != 1) return false;
  address = addressFrom(reinterpret_cast<const sockaddr*>(&four), sizeof four);
  return true;
}

bool isLiteralOfAnyFamily(const std::string& host) {
  serverAddress ignored;
  return literal(host, AF_INET, ignored) || literal(host, AF_INET6, ignored);
}

// localhost and names under .localhost are this host's loopback (RFC 6761),
// as libcurl and browsers take them, whatever a name server says.
bool isLocalhost(std::string host) {
  host = lowerAscii(host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  // ".localhost" is 10 characters, so the size test asks for a label before it: "a.localhost" (11)
  // passes, ".localhost" alone does not.
  return host == "localhost" || (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0);
}

// For EAI_SYSTEM the reason is in errno, so this must run before another call can change it.
std::string lookupCause(int code) {
  switch (code) {
    case EAI_AGAIN: return "o servidor de nomes não respondeu";
    case EAI_FAIL: return "o servidor de nomes falhou";
    case EAI_MEMORY: return "memória insuficiente";
    case EAI_SYSTEM: return causeText(errno);
    default: return gai_strerror(code);
  }
}

lookupResult lookUp(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // With one socket type fixed, getaddrinfo does not repeat an address for each type it could
  // serve.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  lookupResult result;
  // These codes are an answer, not a failure: the name has no address of this family. Other codes
  // leave end at its default and fill in code and cause.
  if (code == EAI_NONAME || code == EAI_NODATA || code == EAI_ADDRFAMILY) {
    result.end = lookupResult::ending::noAddress;
    return result;
  }
  if (code != 0) {
    result.code = code;
    if (code == EAI_SYSTEM) result.osErrno = errno;
    result.cause = lookupCause(code);
    return result;
  }
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == family) result.addresses.push_back(addressFrom(entry->ai_addr, entry->ai_addrlen));
  }
  ::freeaddrinfo(found);
  result.end = result.addresses.empty() ? lookupResult::ending::noAddress : lookupResult::ending::found;
  return result;
}

}  // namespace

nameLookup nameLookup::start(const std::string& host, addressFamily family) {
  nameLookup made;
  made.state_ = std::make_shared<shared>();
  const int wanted = familyOf(family);
  serverAddress address;
  if (literal(host, wanted, address)) {
    made.state_->done = true;
    made.state_->result = {lookupResult::ending::found, {address}, ""};
    return made;
  }
  if (isLiteralOfAnyFamily(host)) {  // an address of the other family
    made.state_->done = true;
    made.state_->result.end = lookupResult::ending::noAddress;
    return made;
  }
  if (isLocalhost(host)) {
    (void)literal(wanted == AF_INET6 ? "::1" : "127.0.0.1", wanted, address);
    made.state_->done = true;
    made.state_->result = {lookupResult::ending::found, {address}, ""};
    return made;
  }
  // Created before the thread, which reads it without the lock. If eventfd fails, the lookup still
  // runs, but only done() tells of its end.
  made.state_->ready.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // A thread that outlives its lookup's limit is left to end by itself; it
  // holds the state it writes to, and the process does not wait for it.
  try {
    // The lambda owns copies of the state and the host, as start's arguments may be gone while it
    // runs. The lookup itself runs outside the lock, so done() never waits for a name server.
    std::thread([state = made.state_, host, wanted] {
      lookupResult result = lookUp(host, wanted);
      const std::lock_guard<std::mutex> hold(state->lock);
      state->result = std::move(result);
      state->done = true;
      const std::uint64_t one = 1;
      if (state->ready) (void)!::write(state->ready.get(), &one, sizeof one);
    }).detach();
  } catch (const std::system_error& failed) {
    // No thread will write the eventfd here, so the failure shows through done() and the result's
    // cause.
    made.state_->done = true;
    made.state_->result.cause = std::string("thread: ") + failed.what();
  }
  return made;
}

int nameLookup::fd() const { return state_ ? state_->ready.get() : -1; }

bool nameLookup::done() const {
  if (!state_) return false;
  const std::lock_guard<std::mutex> hold(state_->lock);
  return state_->done;
}

// Needs a lookup made by start, since state_ is not checked here. Before done() is true, the copy
// returned is still the empty default result.
lookupResult nameLookup::result() const {
  const std::lock_guard<std::mutex> hold(state_->lock);
  return state_->result;
}

// Sets why only when it returns false.
bool routeTo(const serverAddress& address, std::string& why) {
  const int family = address.socket.ss_family;
  const fileDescriptor probe(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe) {
    why = causeText(errno);
    return false;
  }
  const socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // A datagram socket's connect only picks the route and the source address.
  sockaddr_storage to = address.socket;
  if (family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = htons(9);
  } else {
    reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(9);
  }
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&to), length) != 0) {
    why = causeText(errno);
    return false;
  }
  if (family != AF_INET6) return true;
  sockaddr_in6 source{};
  socklen_t sourceLength = sizeof source;
  // A source address that cannot be read does not count against the route: connect has already
  // accepted it.
  if (::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&source), &sourceLength) != 0) return true;
  const auto& destination = reinterpret_cast<const sockaddr_in6&>(address.socket).sin6_addr;
  // A link-local source cannot reach beyond its link, so fe80::1 towards 2001:db8::1 is refused
  // although connect succeeded; a link-local or loopback destination is let through.
  if (IN6_IS_ADDR_LINKLOCAL(&source.sin6_addr) && !IN6_IS_ADDR_LINKLOCAL(&destination) &&
      !IN6_IS_ADDR_LOOPBACK(&destination)) {
    why = "só há endereço IPv6 de enlace local neste host";
    return false;
  }
  return true;
}

}  // namespace tavrel
