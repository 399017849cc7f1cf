// systemd's notification protocol: one datagram per change of state to the
// socket systemd names in NOTIFY_SOCKET, so that it knows when the agent is
// ready, that it is alive (its watchdog), and when it stops.
#pragma once

#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

#include "files/os.h"

namespace tavrel {

class systemdNotifier {
 public:
  // Reads NOTIFY_SOCKET; without it (not started by systemd) send does nothing.
  systemdNotifier();

  // Sends state, such as "READY=1" or "STATUS=…", without waiting: a message
  // that the socket cannot take now is dropped, since a lost READY or
  // WATCHDOG is better than an agent that hangs on a reader that stopped.
  void send(std::string_view state) const;

 private:
  fileDescriptor socket_;
  sockaddr_un address_{};
  socklen_t length_ = 0;
};

}  // namespace tavrel
