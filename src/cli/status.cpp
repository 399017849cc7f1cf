#include "cli/status.h"

#include <algorithm>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/console.h"
#include "files/json.h"
#include "files/local_time.h"
#include "files/os.h"
#include "files/paths.h"
#include "files/text.h"
#include "version.h"

namespace tavrel {

namespace {

constexpr std::int64_t aliveWindowSeconds = 45;

// A count of failed pushes as the report shows it: never below 0, whatever a
// damaged file holds.
std::int64_t shownCount(std::int64_t failedPushes) { return std::max<std::int64_t>(failedPushes, 0); }

std::string attempts(std::int64_t count) {
  return std::to_string(count) + (count == 1 ? " tentativa" : " tentativas");
}

}  // namespace

bool agentAlive(const state& record, std::int64_t nowNanoseconds) {
  if (record.AgentAlive <= 0) return false;
  // The heartbeat is a whole second and now has a fraction, so an age of 45
  // whole seconds is at least 45.0 s: too old.
  const std::int64_t nowSeconds = wholeSeconds(nowNanoseconds);
  return record.AgentAlive > nowSeconds || nowSeconds - record.AgentAlive < aliveWindowSeconds;
}

std::string_view installCommandFor(bool root) { return root ? "tavrel-wl install" : "tavrel-wl install --user"; }

std::string statusText(const state& record, std::int64_t nowNanoseconds, std::string_view configFile, bool root) {
  const std::int64_t now = wholeSeconds(nowNanoseconds);
  const bool alive = agentAlive(record, nowNanoseconds);
  std::string text = "tavrel-wl v" + std::string(programVersion) + "\n";
  text += std::string("estado:  ") + (record.Enabled ? "CONECTADO" : "desconectado") + "\n";
  text += "agente:  " + (alive ? std::string("rodando") : "PARADO (rode: " + std::string(installCommandFor(root)) + ")") +
          "\n";
  text += "config:  " + std::string(configFile) + "\n";
  if (record.V4) {
    if (record.V4->OK) {
      text += "IPv4:    " + visibleText(record.V4->IP) + " (expira em " +
              std::to_string(minutesLeft(record.V4, now)) + " min) lista=" + visibleText(record.V4->List) + "\n";
    } else {
      text += "IPv4:    falhou: " + visibleText(record.V4->Error) + "\n";
    }
  }
  if (record.V6) {
    if (record.V6->OK) {
      text += "IPv6:    " + visibleText(record.V6->IP) + " (expira em " + std::to_string(minutesLeft(record.V6, now)) +
              " min)\n";
    } else if (record.V6Unavailable.value_or(true)) {
      text += "IPv6:    indisponível\n";  // no IPv6 on the way to the server: normal
    } else {
      text += "IPv6:    falhou: " + visibleText(record.V6->Error) + "\n";
    }
  }
  if (record.LastPushAt > 0) text += "último push: " + dayMonthTimeLocal(record.LastPushAt, now) + "\n";
  if (record.FailingSince != 0) {
    text += "falhando desde " + dayMonthTimeLocal(record.FailingSince, now);
    if (shownCount(record.FailedPushes) > 0) text += " (" + attempts(record.FailedPushes) + ")";
    text += ": " + failureText(record.V4, record.V6) + "\n";
  }
  if (alive && record.Enabled && record.NextPushAt != 0) {
    text += "próxima renovação: " + dayMonthTimeLocal(record.NextPushAt, now) + "\n";
  }
  return text;
}

std::string statusJson(const state& record, std::int64_t nowNanoseconds) {
  const std::int64_t now = wholeSeconds(nowNanoseconds);
  jsonWriter out(false);
  out.beginObject();
  out.key("agent_alive").boolean(agentAlive(record, nowNanoseconds));
  out.key("enabled").boolean(record.Enabled);
  out.key("last_push_at").integer(record.LastPushAt);
  out.key("minutes_left").integer(std::max(minutesLeft(record.V4, now), minutesLeft(record.V6, now)));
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
  out.key("failing_since").integer(record.FailingSince);
  out.key("failed_pushes").integer(shownCount(record.FailedPushes));
  out.key("next_push_at").integer(record.NextPushAt);
  out.key("v6_unavailable");
  if (record.V6 && !record.V6->OK) {
    out.boolean(record.V6Unavailable.value_or(true));
  } else {
    out.null();
  }
  out.endObject();
  return out.text() + "\n";
}

int statusCommand(const arguments& args) {
  const bool json = !args.empty() && args[0] == "--json";
  const state record = loadState(commandDataDirectory());
  const std::int64_t now = wallClockNanoseconds();
  const std::string report = json ? statusJson(record, now) : statusText(record, now, configPath(), runningAsRoot());
  (void)writeAll(STDOUT_FILENO, report, "stdout");
  return 0;
}

}  // namespace tavrel
