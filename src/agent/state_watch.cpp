/*
 * Counts renames onto the state file's name: open sets a non-blocking inotify watch on the data
 * directory, and drain empties its queue.
 */
#include "agent/state_watch.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

namespace tavrel {

error stateWatch::open(const dataDirectory& data, stateWatch& made) {
  made = stateWatch();
  fileDescriptor watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch) return callError("inotify_init1");
  // The file is replaced by a rename; the directory is watched, not the file.
  if (::inotify_add_watch(watch.get(), data.path.c_str(), IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
    return osError("inotify_add_watch", data.path, errno);
  }
  // Handed over only once the watch exists, so after a failure made stays unwatched and drain
  // returns false.
  made.inotify_ = std::move(watch);
  return {};
}

bool stateWatch::drain(int ownReplacements) {
  if (!inotify_) return false;
  int replaced = 0;
  bool lost = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // An empty queue ends the loop here with EAGAIN; two matching renames against ownReplacements
    // 1 give true.
    if (n <= 0) return lost || replaced > ownReplacements;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & IN_Q_OVERFLOW) != 0) lost = true;
      if (event->len > 0 && std::strcmp(event->name, std::string(stateFileName).c_str()) == 0) ++replaced;
      // len includes the name's padding, so this reaches the next event.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

}  // namespace tavrel
