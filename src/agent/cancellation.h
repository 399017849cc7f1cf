// What the agent is asked from outside, by signals or by a test: to stop, or
// to reopen its log.
#pragma once

#include "error.h"
#include "files/os.h"

namespace tavrel {

class cancellation {
 public:
  enum class request { none, stop, reopenLog };

  cancellation() = default;

  // One that only trigger() sets off.
  static error manual(cancellation& made);
  // One fed by signals: SIGINT, SIGTERM and SIGQUIT ask for a stop, SIGHUP for
  // the log to be reopened; SIGUSR1, SIGUSR2 and SIGALRM are ignored. From
  // then on none of them ends the process by its default effect.
  static error onSignals(cancellation& made);

  // Asks a manual one for a stop.
  void trigger() const;
  // Takes what was asked since the last call; a stop, once asked, stays asked.
  request take();
  int fd() const { return fd_.get(); }

 private:
  cancellation(int fd, bool signals) : fd_(fd), signals_(signals) {}
  fileDescriptor fd_;
  bool signals_ = false;
  bool stopped_ = false;
};

}  // namespace tavrel
