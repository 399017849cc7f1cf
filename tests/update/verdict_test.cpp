#include "update/verdict.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

constexpr std::int64_t now = 1'741'367'220;
constexpr std::int64_t second = 1'000'000'000;

// One family as a state file records it: a record, how it ended, and what a
// success before still holds.
struct family {
  std::optional<pushResult> record;
  std::string end;
  std::int64_t held = 0;
};
family granted(const std::string& ip, std::int64_t expiresAt = now + 600) {
  return {pushResult{true, ip, "l", "", expiresAt, ""}, "ok", expiresAt};
}
family refused(std::int64_t held = 0) { return {pushResult{false, "", "", "", 0, "HTTP 403: {\"error\": \"no\"}"}, "refused", held}; }
family unanswered(std::int64_t held = 0) {
  return {pushResult{false, "", "", "", 0, "Post \"u\": tempo esgotado: a conexão passou do limite de 5 s"}, "unanswered",
          held};
}
family notApplicable() { return {pushResult{false, "", "", "", 0, "Post \"u\": o servidor não tem endereço IPv6"}, "not-applicable", 0}; }
family none() { return {}; }

state recordOf(const family& v4, const family& v6, bool enabled = true, const std::string& families = "") {
  state record;
  record.Enabled = enabled;
  record.LastPushAt = v4.record || v6.record ? now - 5 : 0;
  record.AgentAlive = now - 3;
  record.V4 = v4.record;
  record.V4End = v4.end;
  record.V4HeldUntil = v4.held;
  record.V6 = v6.record;
  record.V6End = v6.end;
  record.V6HeldUntil = v6.held;
  record.Families = families;
  return record;
}

TEST(Verdict, JudgesEachSituationOnce) {
  const struct {
    const char* name;
    state record;
    access overall;
    standing v4, v6;
    std::int64_t latestHeld;
  } cases[] = {
      {"both through", recordOf(granted("1.1.1.1"), granted("::1", now + 300)), access::whole, standing::granted,
       standing::granted, now + 600},
      {"IPv6 does not apply here", recordOf(granted("1.1.1.1"), notApplicable()), access::whole, standing::granted,
       standing::notApplicable, now + 600},
      {"IPv4 refused, IPv6 through", recordOf(refused(now + 840), granted("::1")), access::partial, standing::failed,
       standing::granted, now + 840},
      {"both refused, an earlier entry still held", recordOf(refused(now + 840), refused(now - 1)), access::none,
       standing::failed, standing::failed, now + 840},
      {"nothing yet", recordOf(none(), none()), access::none, standing::unknown, standing::unknown, 0},
      {"IPv6 left out", recordOf(granted("1.1.1.1"), none(), true, "ipv4"), access::whole, standing::granted,
       standing::leftOut, now + 600},
      {"IPv6 left out, its old record ignored", recordOf(granted("1.1.1.1"), unanswered(), true, "ipv4"),
       access::whole, standing::granted, standing::leftOut, now + 600},
      {"disconnected", recordOf(granted("1.1.1.1"), granted("::1"), false), access::disconnected, standing::granted,
       standing::granted, now + 600},
  };
  for (const auto& c : cases) {
    const verdict v = judge(c.record, now * second);
    EXPECT_EQ(v.overall, c.overall) << c.name;
    EXPECT_EQ(v.v4.where, c.v4) << c.name;
    EXPECT_EQ(v.v6.where, c.v6) << c.name;
    EXPECT_EQ(v.latestHeld, c.latestHeld) << c.name;
  }
}

// A configuration that broke is the verdict while an agent is alive to say
// so; nothing is planned then.
TEST(Verdict, ABrokenConfigurationPlansNothing) {
  state record = recordOf(granted("1.1.1.1"), granted("::1"));
  record.NextPushAt = now + 100;
  EXPECT_EQ(judge(record, now * second).nextAttemptAt, now + 100);
  record.ConfigError = "/c/config.ini não tem token";
  const verdict broken = judge(record, now * second);
  EXPECT_EQ(broken.overall, access::configBroken);
  EXPECT_EQ(broken.configError, "/c/config.ini não tem token");
  EXPECT_EQ(broken.nextAttemptAt, 0);
  EXPECT_EQ(failedFamiliesText(broken), "config: /c/config.ini não tem token");
  record.AgentAlive = now - 100;  // nobody says so any more
  EXPECT_EQ(judge(record, now * second).overall, access::whole);
}

// What the channels say an entry lasts until: the earliest of the families
// that got through, or the span a failing family still holds.
TEST(Verdict, ExpiriesAreTakenFromTheFamiliesThatStandSo) {
  const struct {
    const char* name;
    state record;
    standing where;
    std::int64_t earliest, latest;
  } cases[] = {
      {"both through", recordOf(granted("1.1.1.1"), granted("::1", now + 300)), standing::granted, now + 300, now + 600},
      {"one through, the other refused", recordOf(granted("1.1.1.1"), refused(now + 840)), standing::granted, now + 600,
       now + 600},
      {"both refused, both holding", recordOf(refused(now + 840), refused(now + 120)), standing::failed, now + 120,
       now + 840},
      {"refused, nothing held", recordOf(refused(), refused(now + 60)), standing::failed, now + 60, now + 60},
      {"a family through without an expiry", recordOf(granted("1.1.1.1", 0), none()), standing::granted, 0, 0},
  };
  for (const auto& c : cases) {
    const expiries found = expiriesOf(judge(c.record, now * second), c.where);
    EXPECT_EQ(found.earliest, c.earliest) << c.name;
    EXPECT_EQ(found.latest, c.latest) << c.name;
  }
}

TEST(Verdict, AnAgentIsAliveForLessThan45SecondsAndNotFarAhead) {
  state record;
  const struct {
    std::int64_t heartbeat, nowNanos;
    bool alive;
  } cases[] = {
      {now - 44, now * second + second - 1, true},
      {now - 45, now * second, false},
      {now - 45, now * second + 1, false},
      {now + 30, now * second, true},    // a clock set back a little
      {now + 31, now * second, false},   // left by an agent killed while the clock was ahead
      {now + 3600, now * second, false},
      {0, 10 * second, false},
      {-5, now * second, false},
  };
  for (const auto& c : cases) {
    record.AgentAlive = c.heartbeat;
    EXPECT_EQ(agentAlive(record, c.nowNanos), c.alive) << c.heartbeat - now;
  }
}

TEST(Verdict, EventsComeFromChangesOfTheVerdict) {
  const struct {
    const char* name;
    state before, after;
    pushEvent event;
  } cases[] = {
      {"first success", recordOf(none(), none()), recordOf(granted("1.1.1.1"), notApplicable()), pushEvent::released},
      {"the same again", recordOf(granted("1.1.1.1"), granted("::1")), recordOf(granted("1.1.1.1"), granted("::1")),
       pushEvent::none},
      {"IPv4 refused while IPv6 gets through", recordOf(granted("1.1.1.1"), granted("::1")),
       recordOf(refused(now + 600), granted("::1")), pushEvent::failed},
      {"a first push with IPv4 refused", recordOf(none(), none()), recordOf(refused(), granted("::1")),
       pushEvent::failed},
      {"both fail", recordOf(granted("1.1.1.1"), granted("::1")), recordOf(unanswered(), unanswered()),
       pushEvent::failed},
      {"a failure goes on", recordOf(refused(), granted("::1")), recordOf(refused(), granted("::1")),
       pushEvent::none},
      {"the other family fails too", recordOf(refused(), granted("::1")), recordOf(refused(), unanswered()),
       pushEvent::failed},
      {"a family that does not apply is no failure", recordOf(granted("1.1.1.1"), granted("::1")),
       recordOf(granted("1.1.1.1"), notApplicable()), pushEvent::none},
      {"whole again", recordOf(refused(), granted("::1")), recordOf(granted("1.1.1.1"), granted("::1")),
       pushEvent::released},
      {"another address", recordOf(granted("1.1.1.1"), granted("::1")), recordOf(granted("2.2.2.2"), granted("::1")),
       pushEvent::addressChanged},
      {"renewed after a lapse", recordOf(granted("1.1.1.1", now - 10), none(), true, "ipv4"),
       recordOf(granted("1.1.1.1"), none(), true, "ipv4"), pushEvent::released},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eventBetween(judge(c.before, now * second), judge(c.after, now * second)), c.event) << c.name;
  }
}

// The configuration that breaks while connected is told once, and so is the
// access whole again once it is mended.
TEST(Verdict, ABrokenConfigurationIsToldOncePerBreak) {
  const state working = recordOf(granted("1.1.1.1"), granted("::1"));
  state broken = working;
  broken.ConfigError = "/c não existe";
  state otherwise = broken;
  otherwise.ConfigError = "/c não tem token";
  const verdict fine = judge(working, now * second), bad = judge(broken, now * second),
                worse = judge(otherwise, now * second);
  EXPECT_EQ(eventBetween(fine, bad), pushEvent::failed);
  EXPECT_EQ(eventBetween(bad, worse), pushEvent::none);
  EXPECT_EQ(eventBetween(worse, fine), pushEvent::released);
}

TEST(Verdict, AFailedFamilyInAFewWords) {
  EXPECT_EQ(briefFailure(addressFamily::v4, judge(recordOf(refused(), none()), now * second).v4),
            "IPv4 recusado (HTTP 403)");
  EXPECT_EQ(briefFailure(addressFamily::v6, judge(recordOf(none(), unanswered()), now * second).v6),
            "IPv6 sem resposta (tempo esgotado: a conexão passou do limite de 5 s)");
  familyVerdict quoted;
  quoted.error = "Post \"http://h/\\\": x\": conexão recusada";
  EXPECT_EQ(briefFailure(addressFamily::v4, quoted), "IPv4 sem resposta (conexão recusada)");
}

}  // namespace
}  // namespace tavrel
