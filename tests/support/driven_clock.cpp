#include "support/driven_clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "files/local_time.h"

namespace tavrel::testing {

namespace {

double seconds(nanoseconds span) { return std::chrono::duration<double>(span).count(); }

double realNow() { return static_cast<double>(wallClockNanoseconds()) / 1e9; }

}  // namespace

drivenClock::drivenClock() : wallStart_(wallClockNanoseconds()) { history_.emplace_back(realNow(), 0.0); }

std::int64_t drivenClock::wallNanoseconds() { return wallStart_ + boot_.count() + wallShift_.count(); }

error drivenClock::startTicker(nanoseconds interval) {
  interval_ = interval;
  nextTick_ = boot_ + interval;
  return {};
}

void drivenClock::at(nanoseconds when, std::function<void()> run) {
  steps_.push_back({when, std::move(run)});
  std::stable_sort(steps_.begin(), steps_.end(), [](const scripted& a, const scripted& b) { return a.when < b.when; });
}

void drivenClock::runDueSteps() {
  while (!steps_.empty() && steps_.front().when <= boot_) {
    const std::function<void()> run = std::move(steps_.front().run);
    steps_.erase(steps_.begin());
    run();
  }
}

error drivenClock::wait(std::vector<pollfd>& fds, std::optional<nanoseconds> timeout, bool childrenAtWork,
                        bool& ticked) {
  ticked = false;
  runDueSteps();
  if (::poll(fds.data(), fds.size(), 0) != 0) {
    if (!childrenAtWork) ++descriptorWakes_;
    return {};
  }
  if (childrenAtWork) {
    // They take the real time they take; the agent's time waits for them.
    if (::poll(fds.data(), fds.size(), 5) < 0 && errno != EINTR) return "poll: " + std::to_string(errno);
    return {};
  }
  nanoseconds next = nextTick_;
  if (timeout) next = std::min(next, boot_ + std::max(*timeout, nanoseconds(0)));
  if (!steps_.empty()) next = std::min(next, std::max(steps_.front().when, boot_));
  boot_ = next;
  history_.emplace_back(realNow(), seconds(boot_));
  if (moved_) moved_();
  if (boot_ >= nextTick_) {
    ticked = true;
    while (nextTick_ <= boot_) nextTick_ += interval_;
  }
  runDueSteps();
  for (pollfd& fd : fds) fd.revents = 0;
  ::poll(fds.data(), fds.size(), 0);
  return {};
}

std::string drivenClock::history() const {
  std::string text;
  char line[64];
  for (const auto& [real, agent] : history_) {
    std::snprintf(line, sizeof line, "%.6f %.6f\n", real, agent);
    text += line;
  }
  return text;
}

double drivenClock::agentTimeAt(const std::string& history, double realUnixSeconds) {
  double agentTime = 0, real = 0, agent = 0;
  std::istringstream in(history);
  while (in >> real >> agent && real <= realUnixSeconds) agentTime = agent;
  return agentTime;
}

double drivenClock::agentTimeAt(double realUnixSeconds) const {
  double agentTime = 0;
  for (const auto& [real, agent] : history_) {
    if (real > realUnixSeconds) break;
    agentTime = agent;
  }
  return agentTime;
}

}  // namespace tavrel::testing
