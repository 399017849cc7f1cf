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

#include "cli/commands.h"
#include "files/config.h"
#include "files/local_time.h"
#include "files/state_file.h"
#include "update/push_cycle.h"
#include "version.h"

namespace tavrel {

namespace {

using steadyClock = std::chrono::steady_clock;

timespec toTimespec(std::chrono::nanoseconds span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  return {static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
}

// One tick: the heartbeat, and a push when the host is connected and a period
// has passed since this agent's previous push ended.
void servePass(logger& log, std::optional<steadyClock::time_point>& lastPush) {
  const state record = saveState([](state& s) { s.AgentAlive = unixNow(); });
  if (!record.Enabled) return;
  const config cfg = loadConfig();
  if (cfg.err) {
    log.log("ERROR", "config: " + *cfg.err);
    return;
  }
  if (lastPush && steadyClock::now() - *lastPush < cfg.period) return;
  if (error failed = doPush(cfg.url, cfg.token, log, pushWhere::inChildProcess)) {
    log.log("WARN", "push falhou: " + *failed);
  }
  lastPush = steadyClock::now();
}

}  // namespace

cancellation cancellation::manual() { return cancellation(::eventfd(0, EFD_CLOEXEC)); }

cancellation cancellation::onStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked signals wait in the kernel until read; nothing reads them, so the
  // first one keeps the descriptor ready and later ones are merged into it.
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  return cancellation(::signalfd(-1, &signals, SFD_CLOEXEC));
}

void cancellation::trigger() const {
  const std::uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

void runLoop(const cancellation& stop, logger& log, std::chrono::nanoseconds tick) {
  log.log("INFO", "agente iniciado v" + std::string(programVersion));
  fileDescriptor timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
  const itimerspec schedule{toTimespec(tick), toTimespec(tick)};
  ::timerfd_settime(timer.get(), 0, &schedule, nullptr);

  std::optional<steadyClock::time_point> lastPush;
  for (;;) {
    pollfd ready[2] = {{stop.fd(), POLLIN, 0}, {timer.get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready[0].revents != 0) break;
    if (ready[1].revents != 0) {
      // One read takes every expiry since the last one: late ticks are not queued.
      std::uint64_t expiries = 0;
      if (::read(timer.get(), &expiries, sizeof expiries) == sizeof expiries) servePass(log, lastPush);
    }
  }
  log.log("INFO", "agente encerrando");
}

int runCommand(const arguments&) {
  logger log = newLogger(false);
  const cancellation stop = cancellation::onStopSignals();
  runLoop(stop, log, agentTick);
  return 0;
}

}  // namespace tavrel
