#include "cli/status.h"

#include <unistd.h>

#include "cli/commands.h"
#include "cli/console.h"
#include "files/json.h"
#include "files/local_time.h"
#include "files/os.h"
#include "files/paths.h"
#include "files/service_user.h"
#include "files/text.h"
#include "service/installer.h"
#include "update/verdict.h"
#include "version.h"

namespace tavrel {

namespace {

std::string attempts(std::int64_t count) {
  return std::to_string(count) + (count == 1 ? " tentativa" : " tentativas");
}

// A family's line after its label; none for a family not tried yet.
std::optional<std::string> familyLine(addressFamily family, const familyVerdict& got, std::int64_t now) {
  switch (got.where) {
    case standing::granted:
    case standing::lapsed:  // "expira em 0 min"
      return visibleText(got.address) +
             (got.clockDoubt ? " (expiração incerta: relógios em desacordo)"
                             : " (expira em " + std::to_string(minutesUntil(got.expiresAt, now)) + " min)") +
             (family == addressFamily::v4 ? " lista=" + visibleText(got.list) : std::string());
    case standing::failed: return "falhou: " + visibleText(shownEnding(got.how));
    case standing::notApplicable: return "indisponível";  // no way to the server over it here: normal
    case standing::leftOut: return "não usado";
    case standing::unknown: break;
  }
  return std::nullopt;
}

}  // namespace

std::string installCommandFor(bool root) { return commandFor(root ? "install" : "install --user"); }

std::string statusText(const state& record, std::int64_t nowNanoseconds, std::string_view configFile, bool root,
                       bool systemServiceRuns) {
  const std::int64_t now = wholeSeconds(nowNanoseconds);
  const verdict v = judge(record, nowNanoseconds);
  std::string text = "tavrel-wl v" + std::string(programVersion) + "\n";
  if (!listName().empty()) text += "lista:   " + listName() + "\n";
  const std::string connected = record.Enabled ? "CONECTADO" : "desconectado";
  if (record.DamageFound) {
    // What could be taken of it is all there is until someone writes it again.
    text += "estado:  danificado (" + visibleText(record.Damage) + ") — um agente em execução o regrava com o que "
            "sabia; sem agente, rode: " + commandFor("connect") + " ou " + commandFor("disconnect") + "\n";
  } else if (!record.Damage.empty()) {
    text += "estado:  danificado (guardado em " + std::string(damagedStateFileName) + ") — " +
            visibleText(record.Damage) + "; o agente segue " + connected + " com o que sabia\n";
  } else {
    text += "estado:  " + connected + "\n";
  }
  std::string agent = "PARADO (rode: " + installCommandFor(root) + ")";
  if (v.agentAlive) {
    agent = "rodando";
  } else if (!root && systemServiceRuns) {
    agent = systemServiceRunning;
  }
  text += "agente:  " + agent + "\n";
  if (v.overall == access::configBroken) {
    text += "config:  erro: " + visibleText(v.configError) + " — nada é renovado até corrigir\n";
  } else {
    text += "config:  " + std::string(configFile) + "\n";
  }
  for (addressFamily family : {addressFamily::v4, addressFamily::v6}) {
    if (const std::optional<std::string> line = familyLine(family, v[family], now)) {
      text += std::string(familyLabel(family)) + ":    " + *line + "\n";
    }
  }
  if (const auto doubt = clockDoubtOf(v)) text += "relógio: " + clockDoubtText(*doubt) + "\n";
  if (record.LastPushAt > 0) text += "último push: " + dayMonthTimeLocal(record.LastPushAt, now) + "\n";
  if (v.failingSince != 0) {
    text += "falhando desde " + dayMonthTimeLocal(v.failingSince, now);
    // A run in which a family got through names the one that failed.
    const std::string count = v.failedPushes > 0 ? attempts(v.failedPushes) : "";
    const std::string failing = v.overall == access::partial ? failingFamilies(v) : "";
    if (!failing.empty() || !count.empty()) {
      text += " (" + failing + (!failing.empty() && !count.empty() ? "; " : "") + count + ")";
    }
    text += ": " + familyFailuresText(v) + "\n";
  }
  if (const std::int64_t held = expiriesOf(v, standing::failed).latest; held > now) {
    text += "acesso ainda liberado até " + hourMinuteLocal(held) + "\n";
  }
  if (v.comeBackAt > now) text += "servidor pediu para voltar às " + hourMinuteLocal(v.comeBackAt) + "\n";
  if (v.nextAttemptAt != 0) text += "próxima renovação: " + dayMonthTimeLocal(v.nextAttemptAt, now) + "\n";
  return text;
}

std::string statusJson(const state& record, std::int64_t nowNanoseconds) {
  const std::int64_t now = wholeSeconds(nowNanoseconds);
  const verdict v = judge(record, nowNanoseconds);
  jsonWriter out(false);
  out.beginObject();
  out.key("agent_alive").boolean(v.agentAlive);
  out.key("enabled").boolean(record.Enabled);
  out.key("last_push_at").integer(record.LastPushAt);
  // Up to the latest entry the server still holds, also one granted before
  // the pushes that now fail.
  out.key("minutes_left").integer(minutesUntil(v.latestHeld, now));
  for (const auto& [key, result] : {std::pair{"v4", &record.V4}, std::pair{"v6", &record.V6}}) {
    out.key(key);
    if (*result) {
      writePushResult(out, **result);
    } else {
      out.null();
    }
  }
  out.key("version").string(programVersion);
  // Members added later come after the first seven, which keep their order.
  out.key("failing_since").integer(v.failingSince);
  out.key("failed_pushes").integer(v.failedPushes);
  out.key("next_push_at").integer(v.nextAttemptAt);
  out.key("v6_unavailable");
  if (v.v6.where == standing::notApplicable || v.v6.where == standing::failed) {
    out.boolean(v.v6.where == standing::notApplicable);
  } else {
    out.null();
  }
  out.key("access").string(accessWord(v.overall));
  out.key("config_error").string(v.configError);
  out.key("held_until").integer(v.latestHeld);
  out.key("v4_standing").string(standingWord(v.v4.where));
  out.key("v6_standing").string(standingWord(v.v6.where));
  out.key("state_damage").string(record.Damage);
  out.endObject();
  return out.text() + "\n";
}

int statusCommand(const arguments& args) {
  const bool json = !args.empty() && args[0] == "--json";
  // Read as the service would, writing nothing; status has no failure of
  // its own, and root reads the same file whoever it stays.
  (void)leaveRootToRead();
  const state record = loadState(commandDataDirectory());
  const std::int64_t now = wallClockNanoseconds();
  const bool system = systemScope();
  // Asked only of a user whose own agent does not beat: it reads a file of systemd's.
  const bool serviceRuns = !json && !system && !agentAlive(record, now) && systemServiceActive();
  const std::string report = json ? statusJson(record, now) : statusText(record, now, configPath(), system, serviceRuns);
  writeStandard(STDOUT_FILENO, report);
  return 0;
}

}  // namespace tavrel
