#include "update/verdict.h"

#include <functional>
#include <gtest/gtest.h>

#include "support/moments.h"

namespace tavrel {
namespace {

using testing::now;
using testing::second;

// One family as a state file records it: a record, how it ended, and what a
// success before still holds.
struct family {
  std::optional<pushResult> record;
  std::string end;
  std::optional<requestEnding> failure;
  std::int64_t held = 0;
  std::int64_t serverDate = 0, receivedAt = 0;
};
family granted(const std::string& ip, std::int64_t expiresAt = now + 600) {
  return {pushResult{true, ip, "l", "", expiresAt, ""}, "ok", std::nullopt, expiresAt};
}
family failedAs(requestEnding how, std::int64_t held = 0) {
  return {outcomeOf(how).record, std::string(familyEndWord(outcomeOf(how))), how, held};
}
family refused(std::int64_t held = 0, std::int64_t status = 403, std::int64_t retryAfter = -1) {
  return failedAs({requestEnd::answered, status, retryAfter, R"({"error": "no"})", "no", "", "", false}, held);
}
family unanswered(std::int64_t held = 0) {
  return failedAs({requestEnd::unanswered, 0, -1, "", "", "tempo esgotado: a conexão passou do limite de 5 s", "u",
                   false},
                  held);
}
family notApplicable() {
  return failedAs({requestEnd::notApplicable, 0, -1, "", "", "o servidor não tem endereço IPv6", "u", false});
}
family none() { return {}; }

state recordOf(const family& v4, const family& v6, bool enabled = true, const std::string& families = "") {
  state record;
  record.Enabled = enabled;
  record.LastPushAt = v4.record || v6.record ? now - 5 : 0;
  record.AgentAlive = now - 3;
  record.NextPushAt = now + 60;
  for (const auto& [kept, slot] : {std::pair{&v4, addressFamily::v4}, std::pair{&v6, addressFamily::v6}}) {
    const bool four = slot == addressFamily::v4;
    (four ? record.V4 : record.V6) = kept->record;
    (four ? record.V4End : record.V6End) = kept->end;
    (four ? record.V4Failure : record.V6Failure) = kept->failure;
    (four ? record.V4HeldUntil : record.V6HeldUntil) = kept->held;
    (four ? record.V4ServerDate : record.V6ServerDate) = kept->serverDate;
    (four ? record.V4ReceivedAt : record.V6ReceivedAt) = kept->receivedAt;
  }
  record.Families = families;
  return record;
}

state brokenConfiguration(state record, const std::string& why) {
  record.ConfigError = why;
  return record;
}

// record, changed by change.
state with(state record, const std::function<void(state&)>& change) {
  change(record);
  return record;
}

family expiredCertificate() {
  requestEnding how{requestEnd::unanswered, 0, -1, "", "", "certificado do servidor expirado", "u", false};
  how.kind = failureKind::certificateDates;
  how.verifyResult = 10;
  return failedAs(how);
}

state withoutAgent(state record) {
  record.AgentAlive = 0;
  return record;
}

TEST(Verdict, JudgesEachSituationOnce) {
  const struct {
    const char* name;
    state record;
    access overall;
    standing v4, v6;
    std::int64_t latestHeld;
    fixKind fix = fixKind::none;
  } cases[] = {
      {"both through", recordOf(granted("1.1.1.1"), granted("::1", now + 300)), access::whole, standing::granted,
       standing::granted, now + 600},
      {"IPv6 does not apply here", recordOf(granted("1.1.1.1"), notApplicable()), access::whole, standing::granted,
       standing::notApplicable, now + 600},
      {"IPv4 refused, IPv6 through", recordOf(refused(now + 840), granted("::1")), access::partial, standing::failed,
       standing::granted, now + 840, fixKind::token},
      {"both refused, an earlier entry still held", recordOf(refused(now + 840), refused(now - 1)), access::none,
       standing::failed, standing::failed, now + 840, fixKind::token},
      {"nothing yet", recordOf(none(), none()), access::none, standing::unknown, standing::unknown, 0},
      {"IPv6 left out", recordOf(granted("1.1.1.1"), none(), true, "ipv4"), access::whole, standing::granted,
       standing::leftOut, now + 600},
      {"IPv6 left out, its old record ignored", recordOf(granted("1.1.1.1"), unanswered(), true, "ipv4"),
       access::whole, standing::granted, standing::leftOut, now + 600},
      {"disconnected", recordOf(granted("1.1.1.1"), granted("::1"), false), access::disconnected, standing::granted,
       standing::granted, now + 600},
      // A lapsed entry is no access, whether an agent runs or not.
      {"IPv4's entry lapsed four minutes ago, no agent", withoutAgent(recordOf(granted("1.1.1.1", now - 240),
                                                                               granted("::1"))),
       access::partial, standing::lapsed, standing::granted, now + 600},
      {"every entry lapsed", recordOf(granted("1.1.1.1", now - 240), notApplicable()), access::none,
       standing::lapsed, standing::notApplicable, 0},
      // The kind of an unanswered request says what mends it.
      {"IPv4's certificate outside its dates", recordOf(expiredCertificate(), granted("::1")), access::partial,
       standing::failed, standing::granted, now + 600, fixKind::clock},
      {"IPv4 refused, the token", recordOf(refused(), expiredCertificate()), access::none, standing::failed,
       standing::failed, 0, fixKind::token},
      {"IPv4 unanswered otherwise", recordOf(unanswered(), granted("::1")), access::partial, standing::failed,
       standing::granted, now + 600, fixKind::network},
  };
  for (const auto& c : cases) {
    const verdict v = judge(c.record, now * second);
    EXPECT_EQ(v.overall, c.overall) << c.name;
    EXPECT_EQ(v.v4.where, c.v4) << c.name;
    EXPECT_EQ(v.v6.where, c.v6) << c.name;
    EXPECT_EQ(v.latestHeld, c.latestHeld) << c.name;
    EXPECT_EQ(fixOf(v), c.fix) << c.name;
  }
}

// An entry lapses by the server's clock, counted on this host's: the
// server's Date at the answer and the moment it came make the host's
// clock's error no matter.
TEST(Verdict, EntriesLapseByTheServersClockCountedOnThisHosts) {
  const struct {
    const char* name;
    std::int64_t serverDate, receivedAt, expiresAt;
    std::int64_t localExpiry;
  } cases[] = {
      {"host 570 s ahead", now - 570 - 10, now - 10, now - 570 + 590, now + 590},
      {"host 2 h behind", now + 7200 - 10, now - 10, now + 7200 + 590, now + 590},
      {"no Date: the server's expiry as it is", 0, now - 10, now + 30, now + 30},
      {"no Date, an expiry 20 s after the answer: taken as it is", 0, now - 10, now + 10, now + 10},
  };
  for (const auto& c : cases) {
    family v4 = granted("1.1.1.1", c.expiresAt);
    v4.serverDate = c.serverDate;
    v4.receivedAt = c.receivedAt;
    const verdict v = judge(recordOf(v4, notApplicable()), now * second);
    EXPECT_EQ(v.v4.expiresAt, c.localExpiry) << c.name;
    EXPECT_TRUE(v.v4.holds) << c.name;
    EXPECT_EQ(v.overall, access::whole) << c.name;
    EXPECT_EQ(clockDoubtOf(v), std::nullopt) << c.name;
  }
}

// Without the server's Date, an answer whose expiry lies closer to its
// arrival than any entry lasts, or before it, tells that the clocks
// disagree: the entry holds with no expiry here (renewal keeps to the
// period, and no lapse is told), until a push fails, when it is not counted
// on.
TEST(Verdict, AnUndatedExpiryTooSoonToBeTrueIsAClockDoubt) {
  const struct {
    const char* name;
    std::int64_t receivedAt, expiresAt, doubt;
  } cases[] = {
      {"19 s after the answer", now - 100, now - 81, 19},
      {"at the answer", now - 100, now - 100, 0},
      {"570 s before it", now - 100, now - 670, -570},
  };
  for (const auto& c : cases) {
    family v4 = granted("1.1.1.1", c.expiresAt);
    v4.receivedAt = c.receivedAt;
    const verdict v = judge(recordOf(v4, notApplicable()), now * second);
    EXPECT_EQ(clockDoubtOf(v), c.doubt) << c.name;
    EXPECT_EQ(v.v4.expiresAt, 0) << c.name;
    EXPECT_TRUE(v.v4.holds) << c.name;
    EXPECT_EQ(v.overall, access::whole) << c.name;
    EXPECT_EQ(v.earliestHeld, 0) << c.name;
    // Kept across a failed push, it is not counted on.
    family failed = refused(c.expiresAt);
    failed.receivedAt = c.receivedAt;
    const verdict refusedNow = judge(recordOf(failed, notApplicable()), now * second);
    EXPECT_FALSE(refusedNow.v4.holds) << c.name;
    EXPECT_EQ(refusedNow.latestHeld, 0) << c.name;
  }
  EXPECT_EQ(clockDoubtText(10),
            "o relógio deste host e o do servidor discordam: por este relógio, a entrada que o servidor deu vence 10 s "
            "depois da resposta, e o servidor não envia Date; este relógio deve estar adiantado em quase todo o prazo "
            "que o servidor dá (confira com: timedatectl); renovando a cada período");
  EXPECT_NE(clockDoubtText(-570).find("venceu 570 s antes da resposta, e o servidor não envia Date; este relógio deve "
                                      "estar adiantado em mais de 570 s"),
            std::string::npos);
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

// The one decision every channel renders, as one table: what was told last
// (the record then, at its moment), the record and the present, what brought
// the change; and out come the event, the families that lapsed, the
// monitor's signal and the fix to suggest.
TEST(Decision, OneTableOfSituations) {
  const state whole = recordOf(granted("1.1.1.1"), granted("::1"));
  const state fourRefused = recordOf(refused(now + 600), granted("::1"));
  const state unusableUrl = brokenConfiguration(whole, "config.ini: url inválida \"htps//host /update.php\": tem espaço ou caractere de controle");
  const struct {
    const char* name;
    state before;
    std::int64_t beforeAt;
    state record;
    changeCause cause;
    pushEvent event;
    std::vector<addressFamily> lapsed;
    monitorSignal signal;
    fixKind fix;
  } cases[] = {
      {"the first success", recordOf(none(), none()), now, whole, changeCause::push, pushEvent::released, {},
       monitorSignal::success, fixKind::none},
      {"a renewal like the one before", whole, now - 300, whole, changeCause::push, pushEvent::none, {},
       monitorSignal::success, fixKind::none},
      {"IPv4 refused while IPv6 gets through, its entry outlasting the next attempt", whole, now, fourRefused,
       changeCause::push, pushEvent::failed, {}, monitorSignal::blip, fixKind::token},
      {"IPv4 refused with nothing held: at risk", whole, now, recordOf(refused(), granted("::1")), changeCause::push,
       pushEvent::failed, {}, monitorSignal::atRisk, fixKind::token},
      {"IPv4 refused, held until before the next attempt: at risk", whole, now,
       recordOf(refused(now + 30), granted("::1")), changeCause::push, pushEvent::failed, {}, monitorSignal::atRisk,
       fixKind::token},
      {"a refusal with no agent alive to renew: at risk", whole, now,
       with(fourRefused, [](state& r) { r.AgentAlive = now - 100; }), changeCause::push, pushEvent::failed, {},
       monitorSignal::atRisk, fixKind::token},
      {"a refusal with no attempt planned: at risk", whole, now,
       with(fourRefused, [](state& r) { r.NextPushAt = 0; }), changeCause::push, pushEvent::failed, {},
       monitorSignal::atRisk, fixKind::token},
      {"a push while disconnected tells no monitor", recordOf(none(), none(), false), now,
       recordOf(granted("1.1.1.1"), granted("::1"), false), changeCause::push, pushEvent::released, {},
       monitorSignal::none, fixKind::none},
      {"the same refusal again", fourRefused, now - 300, fourRefused, changeCause::push, pushEvent::none, {},
       monitorSignal::blip, fixKind::token},
      {"both unanswered", whole, now, recordOf(unanswered(now + 600), unanswered(now + 600)), changeCause::push,
       pushEvent::failed, {}, monitorSignal::blip, fixKind::network},
      {"the other family fails too", fourRefused, now, recordOf(refused(now + 600), unanswered()), changeCause::push,
       pushEvent::failed, {}, monitorSignal::atRisk, fixKind::token},
      {"a family that does not apply is no failure", whole, now, recordOf(granted("1.1.1.1"), notApplicable()),
       changeCause::push, pushEvent::none, {}, monitorSignal::success, fixKind::none},
      {"whole again", fourRefused, now, whole, changeCause::push, pushEvent::released, {}, monitorSignal::success,
       fixKind::none},
      {"another address", whole, now, recordOf(granted("2.2.2.2"), granted("::1")), changeCause::push,
       pushEvent::addressChanged, {}, monitorSignal::success, fixKind::none},
      {"IPv4's entry lapses while connected, IPv6's holds", recordOf(refused(now + 10), granted("::1")), now,
       recordOf(refused(now - 1), granted("::1")), changeCause::none, pushEvent::expired, {addressFamily::v4},
       monitorSignal::atRisk, fixKind::token},
      {"every entry lapses", recordOf(unanswered(now + 10), unanswered(now + 10)), now,
       recordOf(unanswered(now - 1), unanswered(now - 1)), changeCause::none, pushEvent::expired,
       {addressFamily::v4, addressFamily::v6}, monitorSignal::atRisk, fixKind::network},
      {"an entry that lapsed while disconnected", recordOf(refused(now + 10), granted("::1"), false), now,
       recordOf(refused(now - 1), granted("::1"), false), changeCause::none, pushEvent::none, {},
       monitorSignal::none, fixKind::token},
      {"a URL that cannot be sent to, set while connected", whole, now, unusableUrl, changeCause::none,
       pushEvent::failed, {}, monitorSignal::atRisk, fixKind::configuration},
      {"access whole again without a push, once the configuration is mended", unusableUrl, now, whole,
       changeCause::none, pushEvent::released, {}, monitorSignal::success, fixKind::none},
      {"a command's push the agent takes up: the command told it", whole, now, fourRefused, changeCause::othersPush,
       pushEvent::none, {}, monitorSignal::none, fixKind::token},
      {"a push the state file did not take", whole, now, fourRefused, changeCause::unrecorded, pushEvent::none, {},
       monitorSignal::none, fixKind::token},
      {"switched on without a push", recordOf(granted("1.1.1.1"), granted("::1"), false), now, whole,
       changeCause::none, pushEvent::none, {}, monitorSignal::none, fixKind::none},
  };
  for (const auto& c : cases) {
    const decision made = decide(judge(c.before, c.beforeAt * second), c.record, now * second, c.cause);
    EXPECT_EQ(made.event, c.event) << c.name;
    EXPECT_EQ(made.lapsed, c.lapsed) << c.name;
    EXPECT_EQ(made.signal, c.signal) << c.name;
    EXPECT_EQ(made.fix, c.fix) << c.name;
  }
}

// A decision reads facts, never a text: a record whose error text says
// something else entirely is decided by its facts alone.
TEST(Decision, AnErrorTextChangesNoDecision) {
  state told = recordOf(refused(now + 600), granted("::1"));
  told.V4->Error = "HTTP 503: conexão recusada; v6=HTTP 401";
  state misleading = told;
  misleading.V4End = "unanswered";  // a word of the file's own, older than the facts beside it
  const verdict was = judge(recordOf(granted("1.1.1.1"), granted("::1")), now * second);
  for (const state& record : {told, misleading}) {
    const decision made = decide(was, record, now * second, changeCause::push);
    EXPECT_EQ(made.fix, fixKind::token);
    EXPECT_TRUE(made.is.v4.refused());
    EXPECT_EQ(briefFailure(addressFamily::v4, made.is.v4), "IPv4 recusado (HTTP 403)");
  }
}

// Where an older file kept no facts, its words and text are taken as they
// stand: shown as they are, decided by the word.
TEST(Decision, AnOlderFilesFailureIsReadAsItStood) {
  state older = recordOf(none(), granted("::1"));
  older.V4 = pushResult{false, "", "", "", 0, "HTTP 403: {\"error\": \"no\"}"};
  older.V4End = "refused";
  const verdict v = judge(older, now * second);
  EXPECT_EQ(v.v4.where, standing::failed);
  EXPECT_TRUE(v.v4.refused());
  EXPECT_EQ(failedFamiliesText(v), "v4=HTTP 403: {\"error\": \"no\"}; v6=");
}

// A record that kept no facts ({"ok": false} of an earlier release, or one
// written by hand) is told by its error text as stored, even an empty one:
// no status was ever seen there.
TEST(Decision, ARecordWithoutFactsIsToldAsStored) {
  const struct {
    std::string error, end;
    std::string text, brief;
  } cases[] = {
      {"", "", "", "IPv4 sem resposta"},
      {"", "refused", "", "IPv4 recusado"},
      {"conexão recusada", "", "conexão recusada", "IPv4 sem resposta (conexão recusada)"},
  };
  for (const auto& c : cases) {
    state older = recordOf(none(), granted("::1"));
    older.V4 = pushResult{false, "", "", "", 0, c.error};
    older.V4End = c.end;
    const verdict v = judge(older, now * second);
    EXPECT_EQ(v.v4.where, standing::failed) << c.error;
    EXPECT_EQ(failedFamiliesText(v), "v4=" + c.text + "; v6=") << c.error;
    EXPECT_EQ(failedFamiliesText(v, true), "v4=" + c.text + "; v6=") << c.error;
    EXPECT_EQ(briefFailure(addressFamily::v4, v.v4), c.brief) << c.error;
  }
}

// A server that refused with 429 or 503 and a Retry-After is called back no
// sooner than it asked.
TEST(Verdict, TellsWhenARefusingServerAskedToBeCalledBack) {
  EXPECT_EQ(judge(recordOf(refused(0, 503, 120), refused(0, 429, 40)), now * second).comeBackAt, now - 5 + 120);
  EXPECT_EQ(judge(recordOf(refused(0, 403, 120), none()), now * second).comeBackAt, 0);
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

TEST(Verdict, AFailedFamilyInAFewWords) {
  EXPECT_EQ(briefFailure(addressFamily::v4, judge(recordOf(refused(), none()), now * second).v4),
            "IPv4 recusado (HTTP 403)");
  EXPECT_EQ(briefFailure(addressFamily::v6, judge(recordOf(none(), unanswered()), now * second).v6),
            "IPv6 sem resposta (tempo esgotado: a conexão passou do limite de 5 s)");
}

}  // namespace
}  // namespace tavrel
