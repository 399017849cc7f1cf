#include "update/push_cycle.h"

#include <algorithm>
#include <limits>
#include <unistd.h>

#include "files/json.h"
#include "files/local_time.h"
#include "files/text.h"

namespace tavrel {

namespace {

cycleOutcome requestBoth(const endpoint& server, const requestLimits& limits, const stillWaiting& waiting) {
  const std::vector<familyOutcome> both = pushFamilies(server, {addressFamily::v4, addressFamily::v6}, limits, waiting);
  return {both[0], both[1]};
}

// The outcome as the push child hands it over.
std::string encodeOutcome(const cycleOutcome& outcome) {
  jsonWriter out(false);
  out.beginObject();
  writeFamilyOutcome(out.key("v4"), outcome.v4);
  writeFamilyOutcome(out.key("v6"), outcome.v6);
  out.endObject();
  return out.text();
}

bool decodeOutcome(std::string_view text, cycleOutcome& outcome) {
  std::string end4, end6;
  const bool decoded = decodeJsonObject(text, {
                                                  {"v4", [&] { return familyOutcomeFields(outcome.v4, end4); }},
                                                  {"v6", [&] { return familyOutcomeFields(outcome.v6, end6); }},
                                              });
  return decoded && requestEndNamed(end4, outcome.v4.end) && requestEndNamed(end6, outcome.v6.end);
}

// A cycle whose child ended without handing both outcomes over: that is no
// answer from the server either.
cycleOutcome interrupted(const error& how) {
  cycleOutcome outcome;
  for (familyOutcome* family : {&outcome.v4, &outcome.v6}) {
    family->end = requestEnd::unanswered;
    family->record.Error = "push interrompido: o processo da requisição terminou (" + how.value_or("exit status 0") + ")";
  }
  return outcome;
}

constexpr std::size_t maxHandedOver = 1 << 20;

}  // namespace

pushEnd classifyPush(const cycleOutcome& outcome) {
  if (outcome.gotThrough()) return pushEnd::succeeded;
  const requestEnd ends[] = {outcome.v4.end, outcome.v6.end};
  if (std::find(std::begin(ends), std::end(ends), requestEnd::answered) != std::end(ends)) return pushEnd::refused;
  if (std::find(std::begin(ends), std::end(ends), requestEnd::unanswered) != std::end(ends)) {
    return pushEnd::unanswered;
  }
  return pushEnd::notSent;
}

namespace {

constexpr std::pair<pushEnd, std::string_view> pushEndWords[] = {{pushEnd::succeeded, "ok"},
                                                                 {pushEnd::refused, "refused"},
                                                                 {pushEnd::unanswered, "unanswered"},
                                                                 {pushEnd::notSent, "not-sent"}};

}  // namespace

std::string_view pushEndWord(pushEnd end) {
  for (const auto& [candidate, word] : pushEndWords) {
    if (candidate == end) return word;
  }
  return "";
}

std::optional<pushEnd> pushEndNamed(std::string_view word) {
  for (const auto& [end, candidate] : pushEndWords) {
    if (candidate == word) return end;
  }
  return std::nullopt;
}

pushRequests::pushRequests(const endpoint& server, const requestLimits& limits, pushWhere where,
                           const stillWaiting& waiting) {
  if (where == pushWhere::inChildProcess) {
    childLaunch launch;
    launch.collectOutput = true;
    launch.body = [&server, &limits] {
      const std::string handed = encodeOutcome(requestBoth(server, limits, {}));
      return writeAll(STDOUT_FILENO, handed, "pipe") ? 1 : 0;
    };
    // Without a child (no process or descriptor left), in this process.
    if (!childProcess::start(launch, child_)) return;
  }
  outcome_ = requestBoth(server, limits, waiting);
}

std::optional<cycleOutcome> pushRequests::take() {
  if (outcome_) return outcome_;
  if (!child_.pumpOutput(received_, maxHandedOver)) return std::nullopt;
  outcome_ = finish();
  return outcome_;
}

cycleOutcome pushRequests::wait() {
  if (!outcome_) {
    (void)child_.finish(&received_, maxHandedOver);  // finish() below tells how it ended
    outcome_ = finish();
  }
  return *outcome_;
}

cycleOutcome pushRequests::finish() {
  const error how = child_.finish();
  cycleOutcome outcome;
  if (how || !decodeOutcome(received_, outcome)) return interrupted(how);
  return outcome;
}

void logCycle(const cycleOutcome& outcome, logger& log) {
  const pushResult& v4 = outcome.v4.record;
  const pushResult& v6 = outcome.v6.record;
  // What the server sent is shown with its control characters escaped; the
  // state file keeps it as it came.
  if (v4.OK) {
    log.log("INFO", "push v4 OK ip=" + visibleText(v4.IP) + " list=" + visibleText(v4.List) +
                        " expira=" + timeOfDayLocal(v4.ExpiresAt));
  } else {
    log.log("WARN", "push v4 falhou: " + visibleText(v4.Error));
  }
  if (v6.OK) {
    log.log("INFO", "push v6 OK ip=" + visibleText(v6.IP) + " expira=" + timeOfDayLocal(v6.ExpiresAt));
  } else if (outcome.v6.reachedNoServer) {
    // What a host without IPv6 sees: normal, one family is enough.
    log.log("WARN", "push v6 falhou (normal sem IPv6): " + visibleText(v6.Error));
  } else {
    log.log("WARN", "push v6 falhou: " + visibleText(v6.Error));
  }
}

cycleReport saveCycle(const cycleOutcome& outcome, std::int64_t pushedAt, const dataDirectory& data,
                      const std::function<void(state&)>& alongside, bool unlessNewer) {
  const pushResult& v4 = outcome.v4.record;
  const pushResult& v6 = outcome.v6.record;
  cycleReport report;
  report.outcome = outcome;
  report.notSaved = saveState(
      data,
      [&](state& record) {
        report.before = record;
        if (unlessNewer && record.LastPushAt > pushedAt) {
          report.superseded = true;
          return;
        }
        report.event = eventOf(record, v4, v6);
        record.LastPushAt = pushedAt;
        record.LastPushEnd = pushEndWord(classifyPush(outcome));
        record.V4 = v4;
        record.V6 = v6;
        record.V6Unavailable = v6.OK ? std::nullopt : std::optional<bool>(outcome.v6.reachedNoServer);
        if (outcome.gotThrough()) {
          record.FailingSince = record.FailedPushes = 0;
          record.GrantedUntil = grantOf(v4, v6, pushedAt).latest;
        } else {
          // A count that a damaged or hostile file made negative starts a new run.
          if (record.FailedPushes <= 0) {
            record.FailingSince = pushedAt;
            record.FailedPushes = 0;
          }
          if (record.FailedPushes < std::numeric_limits<std::int64_t>::max()) ++record.FailedPushes;
        }
        if (alongside) alongside(record);
      },
      &report.saved);
  if (report.notSaved || report.superseded) report.event = pushEvent::none;
  if (!outcome.gotThrough()) report.failed = failureText(v4, v6);
  return report;
}

eventFacts factsOfCycle(const cycleReport& report) {
  const pushResult& v4 = report.outcome.v4.record;
  const pushResult& v6 = report.outcome.v6.record;
  const auto ok = [](const std::optional<pushResult>& record) { return record && record->OK; };
  eventFacts facts;
  facts.event = report.event;
  facts.pushed = true;
  facts.gotThrough = report.outcome.gotThrough();
  facts.afterFailure = (report.before.V4 || report.before.V6) && !ok(report.before.V4) && !ok(report.before.V6);
  if (v4.OK) facts.ipv4 = v4.IP;
  if (v6.OK) facts.ipv6 = v6.IP;
  facts.list = v4.OK ? v4.List : v6.OK ? v6.List : "";
  facts.expiresAt = grantOf(v4, v6).earliest;
  if (report.event == pushEvent::failed) {
    facts.error = failureText(v4, v6);
    facts.readableError = readableFailureText(v4, v6);
  }
  return facts;
}

cycleReport doPush(const endpoint& server, const requestLimits& limits, const dataDirectory& data, logger& log,
                   const stillWaiting& waiting) {
  pushRequests requests(server, limits, pushWhere::inThisProcess, waiting);
  const cycleOutcome outcome = requests.wait();
  logCycle(outcome, log);
  return saveCycle(outcome, unixNow(), data);
}

}  // namespace tavrel
