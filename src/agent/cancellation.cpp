/*
 * Turns requests from outside into one readable descriptor, an eventfd written by trigger() or a
 * signalfd fed by the kernel. The owner polls that descriptor and calls take() to learn what was
 * asked. Both kinds are non-blocking, so take() returns at once when nothing is pending.
 */
#include "agent/cancellation.h"

#include <csignal>
#include <cstdint>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tavrel {

error cancellation::manual(cancellation& made) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return callError("eventfd");
  made = cancellation(fd, false);
  return {};
}

error cancellation::onSignals(cancellation& made) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&signals, signal);
  // The descriptor comes first: should it fail, the signals keep their default
  // effect and can still stop the process.
  const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return callError("signalfd");
  made = cancellation(fd, true);
  // Blocked signals wait in the kernel until read.
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return callError("sigprocmask");
  for (int signal : {SIGUSR1, SIGUSR2, SIGALRM}) ::signal(signal, SIG_IGN);
  return {};
}

void cancellation::trigger() const {
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

cancellation::request cancellation::take() {
  // Stays a stop without reading again, whatever arrives later.
  if (stopped_) return request::stop;
  request asked = request::none;
  if (!signals_) {
    std::uint64_t count = 0;
    if (::read(fd_.get(), &count, sizeof count) == sizeof count) asked = request::stop;
  } else {
    signalfd_siginfo info{};
    // Reads until nothing is pending, so several signals make one answer.
    while (::read(fd_.get(), &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGHUP) {
        // A stop outranks a reopening in either order: SIGTERM and then SIGHUP, taken in one call,
        // give stop.
        if (asked == request::none) asked = request::reopenLog;
      } else {
        asked = request::stop;
      }
    }
  }
  stopped_ = asked == request::stop;
  return asked;
}

}  // namespace tavrel
