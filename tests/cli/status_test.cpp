#include "cli/status.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>

#include "support/moments.h"

namespace tavrel {
namespace {

using testing::now;
using testing::second;

state emptyState() {
  state record;
  record.Version = "1.1.0";
  return record;
}

TEST(Status, EmptyStateGivesFourLinesAndTheDefaultJson) {
  EXPECT_EQ(statusText(emptyState(), now * second, "/c/config.ini"),
            "tavrel-wl v1.1.0\n"
            "estado:  desconectado\n"
            "agente:  PARADO (rode: tavrel-wl install)\n"
            "config:  /c/config.ini\n");
  EXPECT_EQ(statusJson(emptyState(), now * second),
            R"({"agent_alive":false,"enabled":false,"last_push_at":0,"minutes_left":0,"v4":null,"v6":null,"version":"1.1.0",)"
            R"("failing_since":0,"failed_pushes":0,"next_push_at":0,"v6_unavailable":null,"access":"disconnected",)"
            R"("config_error":"","held_until":0,"v4_standing":"unknown","v6_standing":"unknown","state_damage":""})"
            "\n");
}

// A damaged state file: as read now, and as the agent wrote it back.
TEST(Status, TheStateLineTellsADamagedFile) {
  state found = emptyState();
  found.Damage = "JSON inválido perto do byte 16";
  found.DamageFound = true;
  EXPECT_NE(statusText(found, now * second, "/c").find("\nestado:  danificado (JSON inválido perto do byte 16) — um "
                                                       "agente em execução o regrava com o que sabia; sem agente, "
                                                       "rode: tavrel-wl connect ou tavrel-wl disconnect\n"),
            std::string::npos);
  state written = emptyState();
  written.Enabled = true;
  written.Damage = "JSON inválido perto do byte 16";
  written.DamagedAt = now - 5;
  EXPECT_NE(statusText(written, now * second, "/c").find("\nestado:  danificado (guardado em state.json.danificado) — "
                                                         "JSON inválido perto do byte 16; o agente segue CONECTADO "
                                                         "com o que sabia\n"),
            std::string::npos);
  EXPECT_NE(statusJson(written, now * second).find(R"("state_damage":"JSON inválido perto do byte 16")"),
            std::string::npos);
}

// Whose agent is stopped: root's service, the user's own, or none of the
// user's while the system's runs, which the user is pointed at.
TEST(Status, TheAgentLineNamesTheAgentThatCanRenew) {
  const struct {
    bool root, systemServiceRuns;
    std::string line;
  } cases[] = {
      {true, false, "agente:  PARADO (rode: tavrel-wl install)"},
      {true, true, "agente:  PARADO (rode: tavrel-wl install)"},
      {false, false, "agente:  PARADO (rode: tavrel-wl install --user)"},
      {false, true, "agente:  o serviço do sistema está ativo (veja: sudo tavrel-wl status)"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(statusText(emptyState(), now * second, "/c", c.root, c.systemServiceRuns).find("\n" + c.line + "\n"),
              std::string::npos)
        << c.line;
  }
  state alive = emptyState();
  alive.AgentAlive = now - 5;
  EXPECT_NE(statusText(alive, now * second, "/c", false, true).find("\nagente:  rodando\n"), std::string::npos);
}

TEST(Status, ShowsEachFamilyAndTheLastPush) {
  ::setenv("TZ", "<-03>3", 1);
  state record = emptyState();
  record.Enabled = true;
  record.AgentAlive = now - 3;
  record.LastPushAt = now;
  record.V4 = pushResult{true, "203.0.113.7", "", "", now - 1, ""};  // expired: 0 minutes
  record.V6 = pushResult{true, "2001:db8::1", "l6", "", now + 12 * 60, ""};
  EXPECT_EQ(statusText(record, now * second, "/c"),
            "tavrel-wl v1.1.0\n"
            "estado:  CONECTADO\n"
            "agente:  rodando\n"
            "config:  /c\n"
            "IPv4:    203.0.113.7 (expira em 0 min) lista=\n"
            "IPv6:    2001:db8::1 (expira em 12 min)\n"
            "último push: 07/03 14:07:00\n");
  EXPECT_EQ(statusJson(record, now * second),
            R"({"agent_alive":true,"enabled":true,"last_push_at":1741367220,"minutes_left":12,)"
            R"("v4":{"ok":true,"ip":"203.0.113.7","expires_at":1741367219},)"
            R"("v6":{"ok":true,"ip":"2001:db8::1","list":"l6","expires_at":1741367940},"version":"1.1.0",)"
            // The IPv4 entry lapsed: no access there.
            R"("failing_since":0,"failed_pushes":0,"next_push_at":0,"v6_unavailable":null,"access":"partial",)"
            R"("config_error":"","held_until":1741367940,"v4_standing":"lapsed","v6_standing":"granted",)"
            R"("state_damage":""})"
            "\n");

  record.V4 = pushResult{false, "", "", "", 0, "HTTP 403: <no>"};
  record.V4End = "refused";
  record.V6 = pushResult{false, "", "", "", 0, "Post \"u\": o servidor não tem endereço IPv6"};
  record.V6End = "not-applicable";
  const std::string text = statusText(record, now * second, "/c");
  EXPECT_NE(text.find("\nIPv4:    falhou: HTTP 403: <no>\nIPv6:    indisponível\n"), std::string::npos);
  EXPECT_NE(statusJson(record, now * second).find(R"("minutes_left":0,)"), std::string::npos);
  EXPECT_NE(statusJson(record, now * second).find(R"("error":"HTTP 403: \u003cno\u003e")"), std::string::npos);
  EXPECT_NE(statusJson(record, now * second).find(R"("v6_unavailable":true,)"), std::string::npos);

  // An IPv6 that applies here and failed is no missing IPv6.
  record.V6End = "unanswered";
  EXPECT_NE(statusText(record, now * second, "/c").find("\nIPv6:    falhou: Post \"u\": o servidor"), std::string::npos);
  EXPECT_NE(statusJson(record, now * second).find(R"("v6_unavailable":false,)"), std::string::npos);
  // Left out by the user: not used, and not told.
  record.Families = "ipv4";
  EXPECT_NE(statusText(record, now * second, "/c").find("\nIPv6:    não usado\n"), std::string::npos);
  ::unsetenv("TZ");
}

// While pushes fail, the entry an earlier success granted still holds: it is
// shown, and counted in minutes_left; a partial failure names its family.
TEST(Status, AFailingFamilyShowsWhatItStillHolds) {
  ::setenv("TZ", "UTC0", 1);
  state record = emptyState();
  record.Enabled = true;
  record.AgentAlive = now - 3;
  record.LastPushAt = now - 60;
  record.NextPushAt = now + 240;
  record.FailingSince = now - 60;
  record.FailedPushes = 1;
  record.V4 = pushResult{false, "", "", "", 0, "HTTP 403: no"};
  record.V4End = "refused";
  record.V4HeldUntil = now + 14 * 60;
  record.V6 = pushResult{true, "2001:db8::1", "", "", now + 20 * 60, ""};
  record.V6End = "ok";
  const std::string text = statusText(record, now * second, "/c");
  EXPECT_NE(text.find("\nfalhando desde 07/03 17:06:00 (IPv4; 1 tentativa): v4=HTTP 403: no; v6=\n"
                      "acesso ainda liberado até 17:21\npróxima renovação: 07/03 17:11:00\n"),
            std::string::npos)
      << text;
  record.V6 = pushResult{false, "", "", "", 0, "HTTP 403: no"};
  record.V6End = "refused";
  const std::string json = statusJson(record, now * second);
  EXPECT_NE(json.find(R"("minutes_left":14,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("access":"none",)"), std::string::npos) << json;

  // A configuration broken while connected: its cause, and nothing planned.
  record.ConfigError = "/c não tem token";
  const std::string broken = statusText(record, now * second, "/c");
  EXPECT_NE(broken.find("\nconfig:  erro: /c não tem token — nada é renovado até corrigir\n"), std::string::npos)
      << broken;
  EXPECT_EQ(broken.find("próxima renovação"), std::string::npos) << broken;
  ::unsetenv("TZ");
}

// Times from a damaged or hostile file are bounded before they are shown.
TEST(Status, FarTimesAreNoDatesAndCountsStayShort) {
  state record = emptyState();
  record.LastPushAt = std::numeric_limits<std::int64_t>::max();
  record.FailingSince = std::numeric_limits<std::int64_t>::min();
  record.V4 = pushResult{true, "1.1.1.1", "", "", std::numeric_limits<std::int64_t>::max(), ""};
  const std::string text = statusText(record, now * second, "/c");
  EXPECT_NE(text.find("último push: data inválida\n"), std::string::npos) << text;
  EXPECT_NE(text.find("falhando desde data inválida"), std::string::npos) << text;
  EXPECT_NE(text.find("(expira em 52704000 min)"), std::string::npos) << text;
}

// The count of failures is whatever the state file holds: a damaged or
// hostile one shows no negative count, and one failure is one "tentativa".
TEST(Status, ShowsTheRunOfFailuresWithAnHonestCount) {
  ::setenv("TZ", "UTC0", 1);
  state record = emptyState();
  record.FailingSince = now - 60;
  record.V4 = pushResult{false, "", "", "", 0, "HTTP 500: x"};
  const struct {
    std::int64_t failed;
    std::string line, json;
  } cases[] = {
      {1, "falhando desde 07/03 17:06:00 (1 tentativa): v4=HTTP 500: x; v6=\n", "\"failed_pushes\":1,"},
      {3, "falhando desde 07/03 17:06:00 (3 tentativas): v4=HTTP 500: x; v6=\n", "\"failed_pushes\":3,"},
      {-5, "falhando desde 07/03 17:06:00: v4=HTTP 500: x; v6=\n", "\"failed_pushes\":0,"},
      {0, "falhando desde 07/03 17:06:00: v4=HTTP 500: x; v6=\n", "\"failed_pushes\":0,"},
      {INT64_MAX, "falhando desde 07/03 17:06:00 (9223372036854775807 tentativas): v4=HTTP 500: x; v6=\n",
       "\"failed_pushes\":9223372036854775807,"},
  };
  for (const auto& c : cases) {
    record.FailedPushes = c.failed;
    EXPECT_NE(statusText(record, now * second, "/c").find("\n" + c.line), std::string::npos) << c.failed;
    EXPECT_NE(statusJson(record, now * second).find(c.json), std::string::npos) << c.failed;
  }
  ::unsetenv("TZ");
}

// A server that asked to be called back later is named with the hour it
// asked for, past the period too; once that hour has come, not any more.
TEST(Status, SaysWhenTheServerAskedToBeCalledAgain) {
  ::setenv("TZ", "UTC0", 1);
  state record = emptyState();
  record.Enabled = true;
  record.LastPushAt = now - 60;
  record.LastPushEnd = "refused";
  record.V4 = pushResult{false, "", "", "", 0, "HTTP 503: ocupado"};
  record.V4End = "refused";
  record.V4Failure = requestEnding{requestEnd::answered, 503, 900, "ocupado", "", "", "", false};
  EXPECT_NE(statusText(record, now * second, "/c").find("\nservidor pediu para voltar às 17:21\n"), std::string::npos)
      << statusText(record, now * second, "/c");
  EXPECT_EQ(statusText(record, (now + 841) * second, "/c").find("servidor pediu"), std::string::npos);
  ::unsetenv("TZ");
}

}  // namespace
}  // namespace tavrel
