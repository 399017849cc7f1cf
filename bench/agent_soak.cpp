// Runs the real agent loop at a short tick for many ticks and prints the
// process's resident memory along the way, to show that the agent does not
// grow. Usage: agent_soak TICK_MS TICKS (TAVREL_WL_DIR and HOME as for the program).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "agent/agent_loop.h"
#include "files/agent_log.h"

namespace {

std::string memory() {
  std::ifstream status("/proc/self/status");
  std::string line, shown;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0 || line.rfind("VmHWM:", 0) == 0) shown += line + "  ";
  }
  return shown;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: agent_soak TICK_MS TICKS\n");
    return 2;
  }
  tavrel::agentPacing pacing;
  pacing.tick = std::chrono::milliseconds(std::atoi(argv[1]));
  const int ticks = std::atoi(argv[2]);
  const tavrel::dataDirectory data{tavrel::dataDir(), tavrel::agentLockPatience};
  tavrel::logger log = tavrel::newLogger(data, false);
  tavrel::cancellation stop;
  if (tavrel::error failed = tavrel::cancellation::manual(stop)) {
    std::fprintf(stderr, "agent_soak: %s\n", failed->c_str());
    return 1;
  }
  std::thread loop([&] {
    if (tavrel::error failed = tavrel::runLoop(stop, log, data, pacing, *tavrel::systemClock())) {
      std::fprintf(stderr, "agent_soak: %s\n", failed->c_str());
    }
  });
  for (int done = 0; done < ticks;) {
    const int step = done < 100 ? 10 : (done < 1000 ? 100 : 500);
    std::this_thread::sleep_for(pacing.tick * step);
    done += step;
    std::printf("after %5d ticks: %s\n", done, memory().c_str());
    std::fflush(stdout);
  }
  stop.trigger();
  loop.join();
  return 0;
}
