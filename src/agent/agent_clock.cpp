/*
 * Reads the boot and wall clocks from the kernel and waits in poll on the caller's descriptors
 * together with a periodic timerfd. Ticks come only once startTicker has armed that timer, which
 * wait then shares on every call and which a later startTicker re-arms.
 */
#include "agent/agent_clock.h"

#include <cerrno>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include "files/local_time.h"
#include "files/os.h"

namespace tavrel {

namespace {

timespec toTimespec(nanoseconds span) {
  // The cast truncates, so 1.5 s gives 1 s and 500,000,000 ns; a negative span would give fields
  // that timerfd_settime refuses.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
  return {static_cast<time_t>(whole.count()), static_cast<long>((span - whole).count())};
}

class systemClockImpl : public agentClock {
 public:
  nanoseconds bootNow() override {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
  }

  std::int64_t wallNanoseconds() override { return wallClockNanoseconds(); }

  error startTicker(nanoseconds interval) override {
    if (!timer_) timer_.reset(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer_) return callError("timerfd_create");
    // A zero interval would disarm the timer instead of ticking.
    const itimerspec schedule{toTimespec(interval), toTimespec(interval)};
    if (::timerfd_settime(timer_.get(), 0, &schedule, nullptr) != 0) return callError("timerfd_settime");
    return {};
  }

  error wait(std::vector<pollfd>& fds, std::optional<nanoseconds> timeout, bool, bool& ticked) override {
    ticked = false;
    fds.push_back({timer_.get(), POLLIN, 0});
    int milliseconds = -1;
    if (timeout) {
      // Rounded up, 1.2 ms waits 2 ms: rounding down would wake the loop before its deadline. The
      // cap of one day, 86,400,000 ms, fits an int.
      milliseconds = timeout->count() <= 0
                         ? 0
                         : static_cast<int>(std::min<std::int64_t>(
                               std::chrono::ceil<std::chrono::milliseconds>(*timeout).count(), 24 * 3600 * 1000));
    }
    const int ready = ::poll(fds.data(), fds.size(), milliseconds);
    // Copied before the pop, which gives the caller back its own list.
    const pollfd timer = fds.back();
    fds.pop_back();
    if (ready < 0) return errno == EINTR ? error{} : callError("poll");
    if (timer.revents == 0) return {};
    // One read takes every expiry since the last one: late ticks are not queued.
    std::uint64_t expiries = 0;
    if (::read(timer_.get(), &expiries, sizeof expiries) == sizeof expiries) {
      ticked = true;
    } else if (errno != EINTR && errno != EAGAIN) {
      return callError("read timerfd");
    }
    return {};
  }

 private:
  fileDescriptor timer_;
};

}  // namespace

std::unique_ptr<agentClock> systemClock() { return std::make_unique<systemClockImpl>(); }

}  // namespace tavrel
