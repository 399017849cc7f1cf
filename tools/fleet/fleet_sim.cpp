#include "fleet/fleet_sim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <queue>
#include <random>

#include "agent/plan.h"
#include "files/state_file.h"
#include "update/push_cycle.h"

namespace tavrel::fleet {

namespace {

using std::chrono::seconds;
constexpr std::int64_t second = 1'000'000'000;
// Where the runs start, by the server's clock: any present day will do.
constexpr std::int64_t origin = 1'800'000'000 * second;

// What a host keeps of its state file between pushes: the members the plan
// reads, for a million hosts in little memory.
struct host {
  std::int64_t lastPushAt = 0;  // by the host's clock, Unix seconds; 0 for none
  std::int64_t expiresAt = 0;   // the last record's, by the server's clock
  std::int64_t heldUntil = 0, serverDate = 0, receivedAt = 0;
  std::int64_t failingSince = 0, failedPushes = 0;
  std::int64_t retryAfter = -1;
  std::int64_t serverLapse = 0;  // when the server's entry lapses, by the server's clock (ns); 0: none held
  std::int64_t askedAt = 0;      // when the server last answered with a Retry-After (ns); 0: it did not
  std::int32_t offset = 0;       // the host's clock less the server's, in seconds
  std::int16_t status = 0;
  requestEnd end = requestEnd::leftOut;  // how the last request ended; leftOut: none on record
  pushEnd lastEnd = pushEnd::succeeded;
  bool ok = false;
  bool firstSinceStart = false;
};

state recordOf(const host& h) {
  state record;
  record.Enabled = true;
  record.Families = "ipv4";
  if (h.end == requestEnd::leftOut) return record;
  record.LastPushAt = h.lastPushAt;
  record.LastPushEnd = pushEndWord(h.lastEnd);
  record.V4 = pushResult{h.ok, "", "", "", h.ok ? h.expiresAt : 0, ""};
  record.V4End = h.ok ? "ok" : h.end == requestEnd::answered ? "refused" : "unanswered";
  if (!h.ok) record.V4Failure = requestEnding{h.end, h.status, h.retryAfter, "", "", "", "", false};
  record.V4HeldUntil = h.heldUntil;
  record.V4ServerDate = h.serverDate;
  record.V4ReceivedAt = h.receivedAt;
  record.FailingSince = h.failingSince;
  record.FailedPushes = h.failedPushes;
  return record;
}

void keep(host& h, const state& record, const familyOutcome& got) {
  h.lastPushAt = record.LastPushAt;
  h.lastEnd = pushEndNamed(record.LastPushEnd).value_or(pushEnd::succeeded);
  h.ok = got.record.OK;
  h.expiresAt = got.record.ExpiresAt;
  h.end = got.how.end;
  h.status = static_cast<std::int16_t>(got.how.status);
  h.retryAfter = got.how.retryAfter;
  h.heldUntil = record.V4HeldUntil;
  h.serverDate = record.V4ServerDate;
  h.receivedAt = record.V4ReceivedAt;
  h.failingSince = record.FailingSince;
  h.failedPushes = record.FailedPushes;
}

// What the server answers at serverNow (ns, its clock).
familyOutcome answer(scenario s, const setup& fleet, std::int64_t serverNow) {
  const std::int64_t outageFrom = origin + fleet.outageStart.count() * second;
  const bool down = (s == scenario::outageRefused || s == scenario::outageRetryAfter || s == scenario::restartsDuring503) &&
                    serverNow >= outageFrom &&
                    serverNow < outageFrom + fleet.outage.count() * second;
  if (down && s == scenario::outageRefused) {
    return outcomeOf(requestEnding{requestEnd::unanswered, 0, -1, "", "", "conexão recusada", "", false});
  }
  if (down) return outcomeOf(requestEnding{requestEnd::answered, 503, fleet.retryAfter, "ocupado", "", "", "", false});
  familyOutcome granted;
  const std::int64_t date = serverNow / second;
  granted.record = pushResult{true, "203.0.113.7", "lista", "", date + fleet.ttl.count(), ""};
  granted.how = requestEnding{requestEnd::answered, 200, -1, "", "", "", "", false};
  granted.serverDate = s == scenario::clocksOffNoDate ? 0 : date;
  return granted;
}

class simulation {
 public:
  simulation(scenario s, const setup& fleet)
      : s_(s), fleet_(fleet), random_(fleet.seed), hosts_(fleet.agents), generation_(fleet.agents, 0) {
    period_ = fleet.period;
    const bool outage = s == scenario::outageRefused || s == scenario::outageRetryAfter || s == scenario::restartsDuring503;
    horizon_ = std::max<std::int64_t>(fleet.periods * fleet.period.count(),
                                      outage ? (fleet.outageStart + fleet.outage + 2 * fleet.period).count() : 0);
    if (const std::optional<std::chrono::seconds> cut = powerCut()) {
      horizon_ = std::max<std::int64_t>(horizon_, (fleet.outageStart + *cut + 3 * fleet.period).count());
    }
    perSecond_.assign(static_cast<std::size_t>(horizon_), 0);
  }

  result run() {
    const bool off = s_ == scenario::clocksOff || s_ == scenario::clocksOffNoDate;
    const int offHosts = off ? static_cast<int>(fleet_.agents * fleet_.clocksOffShare) : 0;
    for (int i = 0; i < fleet_.agents; ++i) {
      host& h = hosts_[static_cast<std::size_t>(i)];
      if (i < offHosts) h.offset = static_cast<std::int32_t>((i % 2 == 0 ? 1 : -1) * fleet_.clockOff.count());
      if (s_ == scenario::together) {
        start(i, origin + static_cast<std::int64_t>(draw() * second));
      } else {
        settled(i);
      }
    }
    // A power cut stops every host until it ends; a restart of every agent
    // replans each from its record.
    const std::optional<std::chrono::seconds> cut = powerCut();
    const std::int64_t stopAt = cut ? origin + fleet_.outageStart.count() * second
                                : s_ == scenario::restartsDuring503
                                    ? origin + (fleet_.outageStart + fleet_.restartInto).count() * second
                                    : origin + horizon_ * second;
    serveUntil(stopAt);
    if (cut || s_ == scenario::restartsDuring503) {
      const std::int64_t startAt = cut ? stopAt + cut->count() * second : stopAt;
      for (int i = 0; i < fleet_.agents; ++i) {
        ++generation_[static_cast<std::size_t>(i)];  // what was planned before is gone with the agent
        start(i, startAt + static_cast<std::int64_t>(draw() * second));
      }
      serveUntil(origin + horizon_ * second);
    }
    return summary(offHosts);
  }

 private:
  double draw() { return std::uniform_real_distribution<double>(0, 1)(random_); }

  std::optional<std::chrono::seconds> powerCut() const {
    if (s_ == scenario::bootAfterShortCut) return fleet_.shortCut;
    if (s_ == scenario::bootAfterLongCut) return fleet_.longCut;
    return std::nullopt;
  }

  // Serves the pushes that fall due before until; the later ones stay planned.
  void serveUntil(std::int64_t until) {
    while (!due_.empty() && due_.top().at < until) {
      const event next = due_.top();
      due_.pop();
      if (next.generation != generation_[static_cast<std::size_t>(next.index)]) continue;
      plan(next.index, push(next.index, next.at, true));
    }
  }

  void plan(int index, std::int64_t at) { due_.push({at, index, generation_[static_cast<std::size_t>(index)]}); }

  // An agent that starts on a connected host at now, as agentPlan::start plans it.
  void start(int index, std::int64_t now) {
    const host& h = hosts_[static_cast<std::size_t>(index)];
    const std::int64_t wall = (now / second) + h.offset;
    const startPlan made = planAtStart(recordedPush(recordOf(h), nanoseconds(now), wall), true, nanoseconds(now),
                                       period_, pacing_, draw());
    hosts_[static_cast<std::size_t>(index)].firstSinceStart = !made.last;
    plan(index, made.pushAt ? made.pushAt->count() : made.next ? made.next->at.count() : now + pacing_.tick.count());
  }

  // A host of a fleet that has renewed for a long while, at the start: in
  // such a fleet the renewal under way (period × U(1 − spread, 1), as the
  // plan draws it) is one of the longer ones more often, in proportion to
  // its length, and the start falls anywhere in it. Its last push lies that
  // far back; the next comes when that renewal ends, and the plan takes over.
  void settled(int index) {
    const double longest = static_cast<double>(period_.count());
    const double shortest = longest * (1 - pacing_.renewalSpread);
    const double under = std::sqrt(shortest * shortest + draw() * (longest * longest - shortest * shortest));
    const double left = draw() * under;
    (void)push(index, origin - static_cast<std::int64_t>(under - left), false);
    plan(index, origin + static_cast<std::int64_t>(left));
  }

  // The push of host index at now (ns, the server's clock and the agent's
  // boot clock alike), recorded and planned after as the agent does: when
  // the next one comes.
  std::int64_t push(int index, std::int64_t now, bool counted) {
    host& h = hosts_[static_cast<std::size_t>(index)];
    if (counted) {
      ++perSecond_[static_cast<std::size_t>((now - origin) / second)];
      ++pushes_;
      if (h.offset != 0) ++offPushes_;
    }
    if (h.askedAt != 0) {
      const double waited = static_cast<double>(now - h.askedAt) / second;
      if (shortestAskedWait_ == 0 || waited < shortestAskedWait_) shortestAskedWait_ = waited;
    }
    const familyOutcome got = answer(s_, fleet_, now);
    h.askedAt = got.how.retryAfter >= 0 ? now : 0;
    if (got.record.OK) {
      if (counted && h.serverLapse != 0 && now > h.serverLapse) lost_ += static_cast<double>(now - h.serverLapse);
      h.serverLapse = (got.record.ExpiresAt) * second;
    }
    const std::int64_t wallNanoseconds = now + static_cast<std::int64_t>(h.offset) * second;
    state record = recordOf(h);
    cycleOutcome outcome{got, outcomeOf(requestEnding{requestEnd::leftOut, 0, -1, "", "", "", "", false})};
    applyCycle(record, outcome, wallNanoseconds / second, familyChoice::ipv4);
    const recordedPlan plan = planInRecord(record, nanoseconds(now), nanoseconds(now), wallNanoseconds, period_,
                                           pacing_, draw(), h.firstSinceStart);
    keep(h, record, got);
    h.firstSinceStart = false;
    return plan.next.at.count();
  }

  result summary(int offHosts) const {
    result r;
    r.name = std::string(nameOf(s_));
    r.perSecond = perSecond_;
    // A spread fleet's: each host once per renewal, which comes at period × U(1 − spread, 1).
    r.steadyRate = static_cast<double>(fleet_.agents) /
                   (static_cast<double>(fleet_.period.count()) * (1 - pacing_.renewalSpread / 2));
    r.pushes = pushes_;
    const auto busiestIn = [&](std::int64_t from, std::int64_t to, int width) {
      std::uint64_t most = 0;
      for (std::int64_t t = std::max<std::int64_t>(from, 0); t + width <= std::min(to, horizon_); ++t) {
        std::uint64_t sum = 0;
        for (int k = 0; k < width; ++k) sum += perSecond_[static_cast<std::size_t>(t + k)];
        most = std::max(most, sum);
      }
      return static_cast<double>(most) / (r.steadyRate * width);
    };
    const std::int64_t p = fleet_.period.count();
    r.busiest = busiestIn(0, horizon_, 1);
    r.busiestFifth = busiestIn(4 * p, 5 * p, 1);
    r.busiestFifth5s = busiestIn(4 * p, 5 * p, 5);
    if (const std::optional<std::chrono::seconds> cut = powerCut()) {
      const std::int64_t boot = (fleet_.outageStart + *cut).count();
      r.firstSecondAfterBoot = busiestIn(boot, boot + 1, 1);
      r.busiestFirstPeriodAfterBoot = busiestIn(boot, boot + p, 1);
      r.busiestSecondPeriodAfterBoot = busiestIn(boot + p, boot + 2 * p, 1);
    }
    if (s_ == scenario::outageRefused || s_ == scenario::outageRetryAfter || s_ == scenario::restartsDuring503) {
      const std::int64_t from = fleet_.outageStart.count(), to = from + fleet_.outage.count();  // seconds of the run
      for (std::int64_t t = from; t < to; ++t) r.duringOutage += perSecond_[static_cast<std::size_t>(t)];
      for (std::int64_t t = to; t < std::min(to + p, horizon_); ++t) r.afterOutage += perSecond_[static_cast<std::size_t>(t)];
      r.busiestAfterOutage = busiestIn(to, to + p, 1);
      r.busiestAfterOutage5s = busiestIn(to, to + p, 5);
    }
    // What is still lapsed at the end counts too.
    double lost = lost_;
    const std::int64_t end = origin + horizon_ * second;
    for (const host& h : hosts_) {
      if (h.serverLapse != 0 && h.serverLapse < end) lost += static_cast<double>(end - h.serverLapse);
    }
    r.lostAccessSeconds = lost / second;
    r.shortestRetryAfterWait = shortestAskedWait_;
    if (offHosts > 0) r.offHostPushesPerPeriod = offHostPushes() / offHosts / (static_cast<double>(horizon_) / static_cast<double>(p));
    return r;
  }

  double offHostPushes() const { return static_cast<double>(offPushes_); }

  scenario s_;
  const setup& fleet_;
  agentPacing pacing_;
  std::mt19937_64 random_;
  std::vector<host> hosts_;
  nanoseconds period_{0};
  std::int64_t horizon_ = 0;  // seconds
  std::vector<std::uint32_t> perSecond_;
  std::uint64_t pushes_ = 0, offPushes_ = 0;
  double lost_ = 0;  // ns
  double shortestAskedWait_ = 0;
  // A push planned for a host; one planned by an earlier generation of its
  // agent (before a restart) is dropped.
  struct event {
    std::int64_t at;
    int index;
    std::uint32_t generation;
    bool operator>(const event& other) const { return at > other.at; }
  };
  std::vector<std::uint32_t> generation_;
  std::priority_queue<event, std::vector<event>, std::greater<event>> due_;
};

}  // namespace

std::string_view nameOf(scenario s) {
  switch (s) {
    case scenario::steady: return "steady";
    case scenario::together: return "together";
    case scenario::outageRefused: return "outage-refused";
    case scenario::outageRetryAfter: return "outage-503";
    case scenario::clocksOff: return "clocks-off";
    case scenario::clocksOffNoDate: return "clocks-off-no-date";
    case scenario::bootAfterShortCut: return "boot-after-short-cut";
    case scenario::bootAfterLongCut: return "boot-after-long-cut";
    case scenario::restartsDuring503: return "restarts-during-503";
  }
  return "";
}

result simulate(scenario s, const setup& fleet) { return simulation(s, fleet).run(); }

std::string svgOf(const std::vector<result>& runs, const setup& fleet) {
  constexpr int width = 900, panel = 150, margin = 40;
  const int height = static_cast<int>(runs.size()) * (panel + margin) + margin;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
                    std::to_string(height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  char number[64];
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const result& r = runs[i];
    const int top = margin + static_cast<int>(i) * (panel + margin);
    const double most = std::max<double>(3 * r.steadyRate,
                                         *std::max_element(r.perSecond.begin(), r.perSecond.end()));
    const double xScale = static_cast<double>(width - 2 * margin) / static_cast<double>(r.perSecond.size());
    const auto y = [&](double value) { return top + panel - value / most * panel; };
    std::snprintf(number, sizeof number, "%.2f", r.busiest);
    svg += "<text x=\"" + std::to_string(margin) + "\" y=\"" + std::to_string(top - 8) + "\">" + r.name + ": " +
           std::to_string(fleet.agents) + " agents, period " + std::to_string(fleet.period.count()) +
           " s; pushes per second (busiest " + number + " × steady)</text>\n";
    svg += "<rect x=\"" + std::to_string(margin) + "\" y=\"" + std::to_string(top) + "\" width=\"" +
           std::to_string(width - 2 * margin) + "\" height=\"" + std::to_string(panel) +
           "\" fill=\"none\" stroke=\"#999\"/>\n";
    std::snprintf(number, sizeof number, "%.1f", y(r.steadyRate));
    svg += "<line x1=\"" + std::to_string(margin) + "\" x2=\"" + std::to_string(width - margin) + "\" y1=\"" + number +
           "\" y2=\"" + number + "\" stroke=\"#c33\" stroke-dasharray=\"4 3\"/>\n";
    svg += "<polyline fill=\"none\" stroke=\"#236\" stroke-width=\"1\" points=\"";
    for (std::size_t t = 0; t < r.perSecond.size(); ++t) {
      std::snprintf(number, sizeof number, "%.1f,%.1f ", margin + static_cast<double>(t) * xScale, y(r.perSecond[t]));
      svg += number;
    }
    svg += "\"/>\n";
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace tavrel::fleet
