// The fleet's simulation, as the benchmark runs it: every scenario for the
// agents asked, a table of what the server sees, and the picture of it.
//
//   fleet [--agents N] [--period SECONDS] [--clock-off SECONDS] [--svg FILE]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fleet/fleet_sim.h"

// Turns name-value options into one setup, runs each scenario on it in turn and prints a row as
// soon as its run ends. The results are also kept, since the optional picture is drawn from all of
// them together. An unknown option ends the program with status 2 before anything is simulated.
int main(int argc, char** argv) {
  using namespace tavrel::fleet;
  setup fleet;
  std::string svg;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--agents") == 0) {
      fleet.agents = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--period") == 0) {
      fleet.period = std::chrono::seconds(std::atoi(argv[i + 1]));
      // The entries' life and the outage's start follow the period: --period 60 gives entries of
      // 120 s and an outage from second 60. The other durations keep their values.
      fleet.ttl = 2 * fleet.period;
      fleet.outageStart = fleet.period;
    } else if (std::strcmp(argv[i], "--clock-off") == 0) {
      fleet.clockOff = std::chrono::seconds(std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--svg") == 0) {
      svg = argv[i + 1];
    } else {
      std::fprintf(stderr, "uso: fleet [--agents N] [--period SEGUNDOS] [--clock-off SEGUNDOS] [--svg ARQUIVO]\n");
      return 2;
    }
  }
  std::printf("%d agents, period %lld s, entries of %lld s; rates are over the steady rate (one push per host\n"
              "and renewal, which comes after 0.9 periods on average)\n",
              fleet.agents, static_cast<long long>(fleet.period.count()), static_cast<long long>(fleet.ttl.count()));
  // The tenth is fixed text that matches clocksOffShare's default of 0.1, which no option changes;
  // change the two together.
  std::printf("a tenth of the hosts' clocks %lld s off the server's, half ahead, half behind\n",
              static_cast<long long>(fleet.clockOff.count()));
  std::printf("power cuts of %lld s and %lld s, after which every host boots within a second; the 503 outage\n"
              "with every agent restarted %lld s into it\n",
              static_cast<long long>(fleet.shortCut.count()), static_cast<long long>(fleet.longCut.count()),
              static_cast<long long>(fleet.restartInto.count()));
  // These widths mirror the row format below, so a column has to be added to both; only the
  // closing run time has no heading.
  std::printf("%-20s %9s %8s %8s %8s %9s %9s %8s %9s %8s %8s %8s %8s %8s\n", "scenario", "pushes", "busiest",
              "5th: 1s", "5th: 5s", "in outage", "after it", "after 1s", "lost s", "off/host", "RA wait", "boot 1s",
              "boot P1", "boot P2");
  std::vector<result> runs;
  // Listed by hand, in the order of the table's rows: a new enumerator is not run until it is
  // added here.
  for (scenario s : {scenario::steady, scenario::together, scenario::outageRefused, scenario::outageRetryAfter,
                     scenario::clocksOff, scenario::clocksOffNoDate, scenario::bootAfterShortCut,
                     scenario::bootAfterLongCut, scenario::restartsDuring503}) {
    // Real time, not the fleet's virtual time: it measures what simulate itself costs.
    const auto started = std::chrono::steady_clock::now();
    runs.push_back(simulate(s, fleet));
    // Valid only until the next push_back, which may move the results, so it is taken anew on each
    // pass.
    const result& r = runs.back();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%-20s %9llu %8.2f %8.2f %8.2f %9llu %9llu %8.2f %9.0f %8.2f %8.1f %8.2f %8.2f %8.2f  (%.1f s)\n",
                r.name.c_str(), static_cast<unsigned long long>(r.pushes), r.busiest, r.busiestFifth, r.busiestFifth5s,
                static_cast<unsigned long long>(r.duringOutage), static_cast<unsigned long long>(r.afterOutage),
                r.busiestAfterOutage, r.lostAccessSeconds, r.offHostPushesPerPeriod, r.shortestRetryAfterWait,
                r.firstSecondAfterBoot, r.busiestFirstPeriodAfterBoot, r.busiestSecondPeriodAfterBoot, took);
  }
  if (!svg.empty()) std::ofstream(svg) << svgOf(runs, fleet);
  return 0;
}
