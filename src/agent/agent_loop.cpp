#include "agent/agent_loop.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "files/local_time.h"
#include "files/state_file.h"
#include "files/text.h"
#include "update/push_cycle.h"
#include "version.h"

namespace tavrel {

namespace {

using steadyClock = std::chrono::steady_clock;

std::string callFailed(std::string_view call) { return std::string(call) + ": " + errnoText(errno); }

timespec toTimespec(std::chrono::nanoseconds span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  return {static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
}

// One tick: the heartbeat, and a push when the host is connected and a period
// has passed since this agent's previous push ended.
void servePass(logger& log, const agentPacing& pacing, std::optional<steadyClock::time_point>& lastPush) {
  const state record = saveState([](state& s) { s.AgentAlive = unixNow(); });
  if (!record.Enabled) return;
  config cfg;
  if (error unusable = loadConfig(cfg, pacing.periodFloor)) {
    log.log("ERROR", "config: " + *unusable);
    return;
  }
  if (lastPush && steadyClock::now() - *lastPush < cfg.period) return;
  if (error failed = doPush(cfg.url, cfg.token, log, pushWhere::inChildProcess)) {
    log.log("WARN", "push falhou: " + *failed);
  }
  lastPush = steadyClock::now();
}

}  // namespace

error cancellation::manual(cancellation& made) {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return callFailed("eventfd");
  made = cancellation(fd);
  return {};
}

error cancellation::onStopSignals(cancellation& made) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // The descriptor comes first: should it fail, the signals keep their default
  // effect and can still stop the process.
  const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  if (fd < 0) return callFailed("signalfd");
  made = cancellation(fd);
  // Blocked signals wait in the kernel until read; nothing reads them, so the
  // first one keeps the descriptor ready and later ones are merged into it.
  if (::sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return callFailed("sigprocmask");
  return {};
}

void cancellation::trigger() const {
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

error runLoop(const cancellation& stop, logger& log, const agentPacing& pacing) {
  const fileDescriptor timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
  if (!timer) return callFailed("timerfd_create");
  const itimerspec schedule{toTimespec(pacing.tick), toTimespec(pacing.tick)};
  if (::timerfd_settime(timer.get(), 0, &schedule, nullptr) != 0) return callFailed("timerfd_settime");
  log.log("INFO", "agente iniciado v" + std::string(programVersion));

  std::optional<steadyClock::time_point> lastPush;
  for (;;) {
    pollfd ready[2] = {{stop.fd(), POLLIN, 0}, {timer.get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return callFailed("poll");
    }
    if (ready[0].revents != 0) break;
    if (ready[1].revents != 0) {
      // One read takes every expiry since the last one: late ticks are not queued.
      std::uint64_t expiries = 0;
      if (::read(timer.get(), &expiries, sizeof expiries) == sizeof expiries) {
        servePass(log, pacing, lastPush);
      } else if (errno != EINTR && errno != EAGAIN) {
        return callFailed("read timerfd");
      }
    }
  }
  log.log("INFO", "agente encerrando");
  return {};
}

}  // namespace tavrel
