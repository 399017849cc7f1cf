/*
 * Pins down the steps between an agent's announcement and a ping to an outside monitor: a pasted
 * URL is sorted into a service kind, the kind and a signal shape the HTTP request, the service's
 * answer is judged, and the announcement is put into words. Each step is called directly and on
 * its own, so no request is sent. The first three run tables of cases through one loop; the
 * wording test builds its announcement with pushOf, granted and refused, and measures times from
 * the shared now.
 */
#include "agent/channels/monitor.h"

#include <gtest/gtest.h>

#include "support/moments.h"

namespace tavrel {
namespace {

using testing::now;

// A known host is enough by itself, whatever its case, but it must match whole:
// hc-ping.com.evil.example stays generic. On other hosts the path decides. After /ping/ a UUID
// counts, with or without a trailing slash, yet the one ending in g does not, since g is no hex
// digit. After /api/push/ exactly one segment must follow, so both an empty token and Tk3n9/extra
// fall back to generic.
TEST(Monitor, KnowsTheServicesByTheUrlsTheirUsersPaste) {
  const struct {
    const char* url;
    monitorKind kind;
  } cases[] = {
      {"https://hc-ping.com/5bf66975-d4c7-4bf5-bcc8-b8d8a82ea278", monitorKind::healthchecks},
      {"https://hc-ping.com/fqOOd6-F4MMNuCEnzTU01w/db-backup", monitorKind::healthchecks},
      {"https://HC-PING.com/anything", monitorKind::healthchecks},
      {"https://hc.example.net/ping/5bf66975-d4c7-4bf5-bcc8-b8d8a82ea278", monitorKind::healthchecks},
      {"https://hc.example.net/ping/fqOOd6-F4MMNuCEnzTU01w/db-backup?create=1", monitorKind::healthchecks},
      {"https://kuma.example/api/push/Tk3n9?status=up&msg=OK&ping=", monitorKind::uptimeKuma},
      {"http://10.0.0.5:3001/api/push/abc", monitorKind::uptimeKuma},
      {"https://monitor.example/ping/your-check-uuid", monitorKind::generic},
      {"https://monitor.example/hook", monitorKind::generic},
      {"https://hc-ping.com.evil.example/x", monitorKind::generic},
      {"https://hc.example.net/ping/5bf66975-d4c7-4bf5-bcc8-b8d8a82ea278/", monitorKind::healthchecks},
      {"https://hc.example.net/ping/5bf66975-d4c7-4bf5-bcc8-b8d8a82ea27g", monitorKind::generic},
      {"https://hc.example.net/ping/fqOOd6/DB-Backup", monitorKind::generic},  // slugs are lower case
      {"https://kuma.example/api/push/", monitorKind::generic},
      {"https://kuma.example/api/push/Tk3n9/extra", monitorKind::generic},
  };
  for (const auto& c : cases) EXPECT_EQ(monitorKindOf(c.url), c.kind) << c.url;
}

// A push's announcement with each family as given and the next attempt at next.
announcement pushOf(familyVerdict v4, familyVerdict v6, std::int64_t next) {
  announcement what;
  what.what = announcement::kind::push;
  // The overall access is partial whatever the two families say; a test that needs another value
  // must set it on the result.
  what.told.is.overall = access::partial;
  what.told.is.v4 = std::move(v4);
  what.told.is.v6 = std::move(v6);
  what.told.is.nextAttemptAt = next;
  what.told.is.agentAlive = true;
  return what;
}
familyVerdict granted(std::int64_t until = now + 600) {
  return {standing::granted, "203.0.113.7", "", until, true, {}};
}
// held is the expiry of an entry still in force from before the refusal, and 0 means there is
// none: the holds flag is derived from it, so the two cannot disagree.
familyVerdict refused(std::int64_t held) {
  return {standing::failed, "", "", held, held != 0, {requestEnd::answered, 503, -1, "fora", "", "", "", false}};
}

// The extra path segment goes before the query, so /log and /fail land ahead of ?create=1. Uptime
// Kuma has its signal in the query instead: the pasted status, msg and ping values are replaced,
// not appended to.
TEST(Monitor, EachServiceGetsItsOwnRequest) {
  const std::string hc = "https://hc.example/ping/5bf66975-d4c7-4bf5-bcc8-b8d8a82ea278?create=1";
  const std::string kuma = "https://kuma.example/api/push/Tk3n9?status=up&msg=OK&ping=";
  const std::string generic = "https://m.example/x?k=1";
  const struct {
    monitorKind kind;
    std::string url;
    monitorSignal signal;
    // Only the Uptime Kuma rows show the duration in their target; without one, ping= stays there
    // with an empty value.
    std::optional<std::int64_t> ms;
    std::string method, target;
  } cases[] = {
      {monitorKind::healthchecks, hc, monitorSignal::success, 50, "POST", hc},
      {monitorKind::healthchecks, hc, monitorSignal::blip, 50, "POST",
       "https://hc.example/ping/5bf66975-d4c7-4bf5-bcc8-b8d8a82ea278/log?create=1"},
      {monitorKind::healthchecks, hc, monitorSignal::atRisk, 50, "POST",
       "https://hc.example/ping/5bf66975-d4c7-4bf5-bcc8-b8d8a82ea278/fail?create=1"},
      {monitorKind::uptimeKuma, kuma, monitorSignal::success, 50, "GET",
       "https://kuma.example/api/push/Tk3n9?status=up&msg=a%20b%3B%C3%A7&ping=50"},
      {monitorKind::uptimeKuma, kuma, monitorSignal::atRisk, std::nullopt, "GET",
       "https://kuma.example/api/push/Tk3n9?status=down&msg=a%20b%3B%C3%A7&ping="},
      {monitorKind::generic, generic, monitorSignal::success, 50, "GET", generic},
      {monitorKind::generic, generic, monitorSignal::atRisk, 50, "GET", "https://m.example/x/fail?k=1"},
  };
  for (const auto& c : cases) {
    // The text has a space, a semicolon and a non-ASCII letter to exercise the escaping: in a
    // query it becomes a%20b%3B%C3%A7, ç being two bytes in UTF-8, while a POST body carries it
    // unescaped.
    const std::optional<monitorPing> ping = pingFor(c.kind, c.url, c.signal, "a b;ç", c.ms);
    ASSERT_TRUE(ping) << c.target;
    EXPECT_EQ(ping->method, c.method) << c.target;
    EXPECT_EQ(ping->url, c.target);
    EXPECT_EQ(ping->body, c.method == "POST" ? "a b;ç" : "") << c.target;
  }
  // A blip is no news for a monitor that knows only success and failure.
  EXPECT_FALSE(pingFor(monitorKind::generic, generic, monitorSignal::blip, "x", 5));
  // Healthchecks does take a blip, so here it is the signal none alone that leaves nothing to
  // send.
  EXPECT_FALSE(pingFor(monitorKind::healthchecks, hc, monitorSignal::none, "x", 5));
}

// The status is not enough for two of the services: Healthchecks can say 200 with "OK (not
// found)", and Uptime Kuma must answer JSON whose ok is true, so a bare 200 "OK" fails. A generic
// monitor is judged by status, and an empty 204 counts.
TEST(Monitor, AnAnswerCountsOnlyAsTheServiceMeansIt) {
  const struct {
    monitorKind kind;
    long status;
    const char* body;
    const char* failure;  // "" when it counted
  } cases[] = {
      {monitorKind::healthchecks, 200, "OK", ""},
      {monitorKind::healthchecks, 201, "Created", ""},
      {monitorKind::healthchecks, 200, "OK (not found)", "o Healthchecks não conhece esta URL (verifique o UUID ou o slug)"},
      {monitorKind::healthchecks, 404, "not found", "o Healthchecks não conhece esta URL (verifique o UUID ou o slug)"},
      {monitorKind::healthchecks, 200, "OK (rate limited)", "o Healthchecks limitou os pings"},
      {monitorKind::healthchecks, 429, "rate limit exceeded", "o Healthchecks limitou os pings"},
      {monitorKind::healthchecks, 409, "ambiguous slug", "o slug é ambíguo no Healthchecks"},
      {monitorKind::healthchecks, 200, "sure", "o Healthchecks respondeu HTTP 200: sure"},
      {monitorKind::uptimeKuma, 200, R"({"ok":true})", ""},
      {monitorKind::uptimeKuma, 404, R"({"ok":false,"msg":"Monitor not found or not active."})",
       "o Uptime Kuma recusou: Monitor not found or not active."},
      {monitorKind::uptimeKuma, 200, "OK", "o Uptime Kuma recusou: HTTP 200"},
      {monitorKind::generic, 204, "", ""},
      {monitorKind::generic, 404, "", "falhou (HTTP 404)"},
  };
  for (const auto& c : cases) {
    // No failure comes back as an empty optional, which value_or turns into the "" the table uses
    // for an answer that counted.
    EXPECT_EQ(judgeAnswer(c.kind, c.status, c.body).value_or(""), c.failure) << c.body;
  }
}

// The text: the event, each family, the next attempt; short, and without
// the server's URL or host, whatever the failures quote.
TEST(Monitor, TheTextTellsWithoutTheServersUrl) {
  ::setenv("TZ", "UTC0", 1);
  // The text shows wall-clock times, so the zone is fixed before any is formatted; otherwise the
  // expected hours would depend on the machine.
  announcement what = pushOf(refused(now + 600), granted(now + 900), now + 300);
  what.told.event = pushEvent::failed;
  // Takes the place of the 503 that refused() filled in, but leaves the held entry, so the text
  // must report both the missing answer and the access still valid. The cause quotes the server's
  // host on purpose.
  what.told.is.v4.how = {requestEnd::unanswered, 0, -1, "", "",
                         "tempo esgotado: nenhum dos 2 endereços de allowlist.example.net respondeu em 5 s",
                         "https://allowlist.example.net/update.php", false};
  // The second argument tells which host to hide: it comes out as (servidor). The expected times
  // are offsets from now, which is 17:07:00: 300 s later is 17:12:00, 600 s is 17:17 and 900 s is
  // 17:22.
  const std::string text = monitorText(what, "https://allowlist.example.net/update.php");
  EXPECT_EQ(text, "falhou; IPv4 sem resposta (tempo esgotado: nenhum dos 2 endereços de (servidor) respondeu em 5 s), "
                  "acesso válido até 17:17; IPv6 203.0.113.7 até 17:22; próxima tentativa às 17:12:00");
  what.told.is.v4.how.cause = std::string(2000, 'x');
  // size() counts bytes, so the limit is one on bytes, not on letters.
  EXPECT_LE(monitorText(what, "https://allowlist.example.net/").size(), maxMonitorText);
  ::unsetenv("TZ");
}

}  // namespace
}  // namespace tavrel
