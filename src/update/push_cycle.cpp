/*
 * Carries a push cycle from its requests to the state file and the decision that follows.
 * pushRequests::inChild starts a confined child that sends the requests and hands both outcomes
 * back as JSON; take() or wait() then collects them, and a child that fails yields an unanswered
 * outcome for each family sent. saveCycle applies the outcome to the record inside one state file
 * update, keeps the record from before it, and lets decideCycle compare the two.
 */
#include "update/push_cycle.h"

#include <algorithm>
#include <limits>
#include <unistd.h>

#include "files/json.h"
#include "files/local_time.h"
#include "files/text.h"
#include "update/failure_text.h"

namespace tavrel {

namespace {

// Both families start as leftOut, so one that was not sent keeps that end. With families ipv6,
// sent is {v6}: got[0] goes to outcome.v6 and outcome.v4 stays leftOut.
cycleOutcome requestAll(const endpoint& server, familyChoice families, const requestLimits& limits,
                        const stillWaiting& waiting) {
  const std::vector<addressFamily> sent = familiesOf(families);
  const std::vector<familyOutcome> got = pushFamilies(server, sent, limits, waiting);
  cycleOutcome outcome;
  outcome.v4.how.end = outcome.v6.how.end = requestEnd::leftOut;
  for (std::size_t i = 0; i < sent.size(); ++i) (sent[i] == addressFamily::v4 ? outcome.v4 : outcome.v6) = got[i];
  return outcome;
}

// The outcome as the push child hands it over, with how it was confined.
std::string encodeOutcome(const cycleOutcome& outcome, const confinement& held) {
  jsonWriter out(false);
  out.beginObject();
  writeFamilyOutcome(out.key("v4"), outcome.v4);
  writeFamilyOutcome(out.key("v6"), outcome.v6);
  writeConfinement(out.key("confinement"), held);
  out.endObject();
  return out.text();
}

// The endings arrive as words in end4 and end6 and are settled only after the whole text decoded.
// held follows told instead of the result, so a confinement that was read is passed on even when
// an outcome is unusable.
bool decodeOutcome(std::string_view text, cycleOutcome& outcome, std::optional<confinement>& held) {
  endingWords end4, end6;
  confinement got;
  bool told = false;
  const bool decoded = decodeJsonObject(text, {
                                                  {"v4", [&] { return familyOutcomeFields(outcome.v4, end4); }},
                                                  {"v6", [&] { return familyOutcomeFields(outcome.v6, end6); }},
                                                  {"confinement", [&] {
                                                     told = true;
                                                     return confinementFields(got);
                                                   }},
                                              });
  if (told) held = got;
  return decoded && settleEnding(outcome.v4.how, end4) && settleEnding(outcome.v6.how, end6);
}

// Every family that families sends ended as how; the others are left out.
cycleOutcome everyFamily(familyChoice families, const requestEnding& how) {
  cycleOutcome outcome;
  outcome.v4.how.end = outcome.v6.how.end = requestEnd::leftOut;
  for (addressFamily family : familiesOf(families)) {
    (family == addressFamily::v4 ? outcome.v4 : outcome.v6) = outcomeOf(how);
  }
  return outcome;
}

// A cycle whose child ended without handing both outcomes over: that is no
// answer from the server either.
cycleOutcome interrupted(const error& how, familyChoice families) {
  failureFacts ended;
  ended.kind = failureKind::interrupted;
  // how is empty when the child ended well but its text could not be decoded; the words then name
  // the exit status.
  ended.words = how.value_or("exit status 0");
  return everyFamily(families, unansweredEnding(ended, ""));
}

// In bytes: 1,048,576.
constexpr std::size_t maxHandedOver = 1 << 20;

// The family's part of the state file.
struct familySlots {
  // References into one state record, so that applyCycle can run the same steps over the V4 and
  // the V6 fields. They must not outlive that record.
  std::optional<pushResult>& record;
  std::string& end;
  std::int64_t& held;
  std::optional<requestEnding>& failure;
  std::int64_t& serverDate;
  std::int64_t& receivedAt;
};

// A request that could not be sent counts as a failure too; only a family without a way to the
// server or one left out does not.
bool failedHere(const familyOutcome& family) {
  return !family.record.OK && family.how.end != requestEnd::notApplicable && family.how.end != requestEnd::leftOut;
}

}  // namespace

std::vector<addressFamily> familiesOf(familyChoice choice) {
  switch (choice) {
    case familyChoice::ipv4: return {addressFamily::v4};
    case familyChoice::ipv6: return {addressFamily::v6};
    case familyChoice::both: break;
  }
  return {addressFamily::v4, addressFamily::v6};
}

// The checks run from the strongest end to the weakest, so the better informed family decides: v4
// unanswered and v6 answered with a failure gives refused.
pushEnd classifyPush(const cycleOutcome& outcome) {
  if (outcome.gotThrough()) return pushEnd::succeeded;
  const requestEnd ends[] = {outcome.v4.how.end, outcome.v6.how.end};
  const auto any = [&ends](std::initializer_list<requestEnd> wanted) {
    return std::any_of(std::begin(ends), std::end(ends), [&](requestEnd end) {
      return std::find(wanted.begin(), wanted.end(), end) != wanted.end();
    });
  };
  // Success was ruled out above, so an answer here can only be one that granted nothing.
  if (any({requestEnd::answered})) return pushEnd::refused;
  // A host with no way to the server over either family is as good as offline.
  if (any({requestEnd::unanswered, requestEnd::notApplicable})) return pushEnd::unanswered;
  return pushEnd::notSent;
}

namespace {

// One table serves both directions, so a word written to the state file reads back as the same
// class. Changing a word would leave records already written with one that names no class.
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

// made is reset first, so that an outcome from an earlier run cannot be returned by take(). The
// body refers to the caller's server, limits and waiting, so spawn must not keep it for use in
// this process after returning.
error pushRequests::inChild(const endpoint& server, familyChoice families, const requestLimits& limits,
                            pushRequests& made, const spawnFunction& spawn, const stillWaiting& waiting) {
  made = pushRequests();
  childLaunch launch;
  launch.collectOutput = true;
  // The child needs standard error only for what waiting writes there.
  launch.keepStandardError = static_cast<bool>(waiting);
  launch.body = [&server, families, &limits, &waiting] {
    const confinement held = enterRequestSandbox();
    const std::string handed = encodeOutcome(requestAll(server, families, limits, waiting), held);
    return writeAll(STDOUT_FILENO, handed, "pipe") ? 1 : 0;
  };
  // Kept for finish(), which must know which families to report when the child hands over nothing
  // usable.
  made.families_ = families;
  return spawn(launch, made.child_);
}

cycleOutcome cycleNotStarted(const error& why, familyChoice families) {
  requestEnding notStarted;
  notStarted.cause = "não foi possível iniciar o push: " + why.value_or("");
  return everyFamily(families, notStarted);
}

// The outcome is stored once the output is complete, so the child is finished a single time and
// later calls return the same outcome.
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

// The child's own ending is checked before its text: output from a child that failed is not
// decoded, even if complete, and confined_ then stays empty.
cycleOutcome pushRequests::finish() {
  const error how = child_.finish();
  cycleOutcome outcome;
  if (how || !decodeOutcome(received_, outcome, confined_)) return interrupted(how, families_);
  return outcome;
}

void applyCycle(state& record, const cycleOutcome& outcome, std::int64_t pushedAt, familyChoice families) {
  record.LastPushAt = pushedAt;
  // What the push found replaces what a damaged file lost.
  record.Damage.clear();
  record.DamagedAt = 0;
  record.LastPushEnd = pushEndWord(classifyPush(outcome));
  // An empty word stands for both families.
  record.Families = families == familyChoice::both ? "" : std::string(familyChoiceWord(families));
  for (const auto& [family, slots] :
       {std::pair<const familyOutcome&, familySlots>{outcome.v4,
                                                     {record.V4, record.V4End, record.V4HeldUntil, record.V4Failure,
                                                      record.V4ServerDate, record.V4ReceivedAt}},
        std::pair<const familyOutcome&, familySlots>{outcome.v6,
                                                     {record.V6, record.V6End, record.V6HeldUntil, record.V6Failure,
                                                      record.V6ServerDate, record.V6ReceivedAt}}}) {
    // Only the record, the end and the failure are cleared. The held time and the two answer times
    // stay, since leaving a family out of this push does not undo what an earlier one was granted.
    if (family.how.end == requestEnd::leftOut) {
      slots.record.reset();
      slots.end.clear();
      slots.failure.reset();
      continue;
    }
    slots.record = family.record;
    slots.end = familyEndWord(family);
    if (family.record.OK) {
      slots.failure.reset();
      slots.held = family.record.ExpiresAt;
      slots.serverDate = family.serverDate;
      // The answer came during the push, by the recorder's clock: at its end,
      // to within the exchange's few seconds, which the renewal margin covers.
      slots.receivedAt = pushedAt;
    } else {
      // The held time, server date and receipt time keep the values of the last success, as a
      // failed push grants nothing new.
      slots.failure = family.how;
    }
  }
  // One failed family is enough to continue the run, even when the other got through: LastPushEnd
  // can be "ok" while FailedPushes grows.
  if (!failedHere(outcome.v4) && !failedHere(outcome.v6)) {
    record.FailingSince = record.FailedPushes = 0;
    return;
  }
  // A count that a damaged or hostile file made negative starts a new run,
  // and so does a start that lies in the future (a clock that was set back).
  if (record.FailedPushes <= 0 || record.FailingSince > pushedAt) {
    record.FailingSince = pushedAt;
    record.FailedPushes = 0;
  }
  // Failed pushes at 1000 and 1300 after a success leave FailingSince at 1000 and the count at 2.
  // The count stops at the type's maximum, because signed overflow is undefined.
  if (record.FailedPushes < std::numeric_limits<std::int64_t>::max()) ++record.FailedPushes;
}

std::string cycleFailureText(const cycleOutcome& outcome) {
  const auto errorOf = [](const familyOutcome& family) {
    return family.record.OK ? std::string() : visibleText(shownEnding(family.how));
  };
  return familiesText(errorOf(outcome.v4), errorOf(outcome.v6));
}

cycleReport saveCycle(const cycleOutcome& outcome, std::int64_t nowNanoseconds, familyChoice families,
                      const dataDirectory& data, const std::function<void(state&)>& alongside, bool unlessNewer) {
  cycleReport report;
  report.outcome = outcome;
  report.pushedAt = wholeSeconds(nowNanoseconds);
  // Tells whether saveState got as far as calling the update below.
  bool read = false;
  report.notSaved = saveState(
      data,
      [&](state& record) {
        read = true;
        // Copied before anything changes, since the decision compares this record with the saved
        // one.
        report.before = record;
        // Strictly newer: with pushedAt 500, a LastPushAt of 501 supersedes this cycle, while 500
        // is overwritten. alongside is skipped as well.
        if (unlessNewer && record.LastPushAt > report.pushedAt) {
          report.superseded = true;
          return;
        }
        applyCycle(record, outcome, report.pushedAt, families);
        // Runs after applyCycle, so it sees the new outcome and may override its fields.
        if (alongside) alongside(record);
      },
      &report.saved);
  if (!read) {
    // The file could not even be read: what the cycle would have left.
    report.saved = state{};
    // Applied to an empty record, so a failure counts as the first of its run; alongside is not
    // run here.
    applyCycle(report.saved, outcome, report.pushedAt, families);
  }
  report.told = decideCycle(judge(report.before, nowNanoseconds), report, nowNanoseconds);
  if (!outcome.gotThrough()) report.failed = cycleFailureText(outcome);
  return report;
}

decision decideCycle(const verdict& was, const cycleReport& report, std::int64_t nowNanoseconds) {
  // An outcome that never reached the file, or gave way to a newer push, is passed on as
  // unrecorded so that it is not treated as a recorded push.
  const bool recorded = !report.notSaved && !report.superseded;
  return decide(was, report.saved, nowNanoseconds, recorded ? changeCause::push : changeCause::unrecorded);
}

}  // namespace tavrel
