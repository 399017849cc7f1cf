// A fleet of agents on virtual time, planned by the agent's own functions:
// each push's outcome is recorded as the state file records it
// (applyCycle), and the next push is planned from that record as the agent
// plans it (planInRecord, planAtStart). What is modelled is only what the
// agent's loop does between them: it pushes when the plan's time comes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::fleet {

enum class scenario {
  steady,            // every agent renewing, their pushes spread as a long-running fleet's are
  together,          // every agent started within one second, with nothing on record
  outageRefused,     // steady, then the server refuses connections for the outage
  outageRetryAfter,  // steady, then the server answers 503 with a Retry-After for the outage
  clocksOff,         // steady, with a share of the hosts' clocks off the server's, which sends its Date
  clocksOffNoDate,   // the same, with answers that carry no Date (how every answer was read before)
  bootAfterShortCut, // steady, then a power cut shorter than the entries' life: every host boots within one second
  bootAfterLongCut,  // the same after a cut longer than the entries' life: every host is locked out
  restartsDuring503  // the 503 outage, and every agent restarted (an upgrade, a reboot) while it lasts
};

struct setup {
  int agents = 1'000'000;
  std::chrono::seconds period{300};
  std::chrono::seconds ttl{600};      // the entries the server grants
  int periods = 6;                    // how long a scenario runs, in periods at least
  std::chrono::seconds outageStart{300};
  std::chrono::seconds outage{600};
  std::int64_t retryAfter = 120;
  double clocksOffShare = 0.1;        // half of them ahead of the server's, half behind
  std::chrono::seconds clockOff{570};
  // The power cuts begin at outageStart; every host boots within a second of their end.
  std::chrono::seconds shortCut{240};
  std::chrono::seconds longCut{1200};
  // How long after the 503 outage began every agent restarts.
  std::chrono::seconds restartInto{70};
  unsigned seed = 1;
};

struct result {
  std::string name;
  std::vector<std::uint32_t> perSecond;  // the pushes the server saw in each second of the run
  double steadyRate = 0;                 // pushes per second of a spread fleet: agents / the mean renewal
  std::uint64_t pushes = 0;
  double busiest = 0;         // the busiest second of the run, over the steady rate
  double busiestFifth = 0;    // the busiest second of the fifth period, over the steady rate
  double busiestFifth5s = 0;  // the busiest five seconds of the fifth period, over five seconds' steady rate
  // With an outage: the pushes while it lasts and in the period after it,
  // and the busiest second of that period over the steady rate.
  std::uint64_t duringOutage = 0, afterOutage = 0;
  double busiestAfterOutage = 0, busiestAfterOutage5s = 0;
  // The shortest wait of a host between a refusal with a Retry-After and its
  // next push, in seconds; 0 when none was refused so.
  double shortestRetryAfterWait = 0;
  // After a power cut: the first second after the hosts booted, the busiest
  // second of the first period after it and of the second, over the steady rate.
  double firstSecondAfterBoot = 0, busiestFirstPeriodAfterBoot = 0, busiestSecondPeriodAfterBoot = 0;
  // Summed over the agents: seconds in which the server held no entry of a
  // connected host; with no outage, what the hosts' clocks cost.
  double lostAccessSeconds = 0;
  // The pushes of the hosts whose clocks are off, per host and period.
  double offHostPushesPerPeriod = 0;
};

std::string_view nameOf(scenario s);
result simulate(scenario s, const setup& fleet);

// The runs' pushes per second as an SVG picture, one panel each.
std::string svgOf(const std::vector<result>& runs, const setup& fleet);

}  // namespace tavrel::fleet
