#include "update/push_event.h"

#include <gtest/gtest.h>

#include "update/hook.h"
#include "update/push_cycle.h"

namespace tavrel {
namespace {

pushResult ok(const std::string& ip, std::int64_t expiresAt = 0) { return pushResult{true, ip, "l", "", expiresAt, ""}; }
pushResult failed(const std::string& why = "HTTP 500: x") { return pushResult{false, "", "", "", 0, why}; }

TEST(PushEvent, AtMostOneEventTheFirstThatApplies) {
  const struct {
    const char* name;
    std::optional<pushResult> before4, before6;
    pushResult now4, now6;
    pushEvent event;
  } cases[] = {
      {"first success", std::nullopt, std::nullopt, ok("1.1.1.1"), failed(), pushEvent::released},
      {"the same success again", ok("1.1.1.1"), failed(), ok("1.1.1.1"), failed(), pushEvent::none},
      {"success after a failure", failed(), failed(), failed(), ok("::1"), pushEvent::released},
      {"another IPv4 address", ok("1.1.1.1"), ok("::1"), ok("2.2.2.2"), ok("::1"), pushEvent::addressChanged},
      {"another IPv6 address", ok("1.1.1.1"), ok("::1"), ok("1.1.1.1"), ok("::2"), pushEvent::addressChanged},
      {"IPv6 back after it failed, same IPv4", ok("1.1.1.1"), failed(), ok("1.1.1.1"), ok("::1"), pushEvent::none},
      {"first failure", ok("1.1.1.1"), ok("::1"), failed(), failed(), pushEvent::failed},
      {"failure with nothing recorded before", std::nullopt, std::nullopt, failed(), failed(), pushEvent::failed},
      {"failure after a failure", failed(), failed(), failed("other"), failed(), pushEvent::none},
      {"failure after half a success", ok("1.1.1.1"), failed(), failed(), failed(), pushEvent::failed},
  };
  for (const auto& c : cases) {
    state before;
    before.V4 = c.before4;
    before.V6 = c.before6;
    EXPECT_EQ(eventOf(before, c.now4, c.now6), c.event) << c.name;
  }
}

TEST(PushEvent, TheHookIsToldEveryVariableAndNothingElse) {
  cycleReport report;
  report.event = pushEvent::released;
  report.outcome.v4.record = ok("203.0.113.7", 2000);
  report.outcome.v6.record = ok("2001:db8::7", 1900);
  report.outcome.v6.record.List = "l6";
  EXPECT_EQ(hookEnvironment(factsOfCycle(report), "/usr/bin:/bin", "/root"),
            (std::vector<std::string>{"TAVREL_WL_EVENT=liberado", "TAVREL_WL_IPV4=203.0.113.7",
                                      "TAVREL_WL_IPV6=2001:db8::7", "TAVREL_WL_LIST=l", "TAVREL_WL_EXPIRES_AT=1900",
                                      "TAVREL_WL_ERROR=", "PATH=/usr/bin:/bin", "HOME=/root"}));
  report.event = pushEvent::failed;
  report.outcome.v4.record = failed("HTTP 403: \x1b[2J");
  report.before.V4 = ok("203.0.113.7");
  const eventFacts facts = factsOfCycle(report);
  EXPECT_EQ(facts.ipv4, "");
  EXPECT_EQ(facts.list, "l6");
  EXPECT_EQ(facts.error, "v4=HTTP 403: \\x1b[2J; v6=");
  EXPECT_TRUE(facts.pushed);
  EXPECT_TRUE(facts.gotThrough);
  EXPECT_FALSE(facts.afterFailure);

  state lapsed;
  lapsed.GrantedUntil = 1800;
  lapsed.V4 = failed("Post \"u\": conexão recusada");
  lapsed.V6 = failed("Post \"u\": sem rota até o servidor");
  const eventFacts lapse = factsOfLapse(lapsed);
  EXPECT_EQ(lapse.event, pushEvent::expired);
  EXPECT_FALSE(lapse.pushed);
  EXPECT_EQ(lapse.expiresAt, 1800);
  EXPECT_EQ(lapse.error, "v4=Post \"u\": conexão recusada; v6=Post \"u\": sem rota até o servidor");
}

}  // namespace
}  // namespace tavrel
