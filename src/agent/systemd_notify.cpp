/*
 * Works out the socket address once, at construction; send then passes each state to it as a
 * single datagram and ignores the outcome.
 */
#include "agent/systemd_notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tavrel {

systemdNotifier::systemdNotifier() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return;
  const std::size_t length = std::strlen(name);
  // A path, or an abstract name written with a leading "@".
  if ((name[0] != '/' && name[0] != '@') || length < 2 || length >= sizeof address_.sun_path) return;
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, name, length);
  if (name[0] == '@') address_.sun_path[0] = '\0';
  // Counts the name without a terminating zero, because every byte within the length belongs to an
  // abstract name: "@ab" gives the offset plus 3.
  length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

void systemdNotifier::send(std::string_view state) const {
  if (!socket_) return;
  ::sendto(socket_.get(), state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address_),
           length_);
}

}  // namespace tavrel
