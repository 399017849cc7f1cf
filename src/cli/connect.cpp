// connect, disconnect and once: the commands that switch renewal and renew by hand.
#include <algorithm>

#include "cli/commands.h"
#include "cli/console.h"
#include "files/agent_log.h"
#include "files/config.h"
#include "files/local_time.h"
#include "files/state_file.h"
#include "update/push_cycle.h"

namespace tavrel {

namespace {

void setEnabled(bool enabled) {
  saveState([enabled](state& record) {
    record.Enabled = enabled;
    record.ChangedAt = unixNow();
  });
}

}  // namespace

int connectCommand(const arguments&) {
  const config cfg = loadConfig();
  if (cfg.err) {
    printErr(*cfg.err);
    return 1;
  }
  logger log = newLogger(true);
  setEnabled(true);
  log.log("INFO", "CONNECT pelo usuário");
  if (error failed = doPush(cfg.url, cfg.token, log, pushWhere::inThisProcess)) {
    printErr("conectado, mas o push falhou: " + *failed);
    return 1;
  }
  printOut("conectado — acesso liberado; renovando a cada " + formatDuration(cfg.period));
  return 0;
}

int disconnectCommand(const arguments&) {
  logger log = newLogger(true);
  setEnabled(false);
  log.log("INFO", "DISCONNECT pelo usuário — parando renovações; acesso expira pelo TTL");
  const state record = loadState();
  const std::int64_t now = unixNow();
  const std::int64_t minutes = std::max(minutesLeft(record.V4, now), minutesLeft(record.V6, now));
  printOut("desconectado — o acesso cai sozinho em até " + std::to_string(minutes) + " min");
  return 0;
}

int onceCommand(const arguments&) {
  const config cfg = loadConfig();
  if (cfg.err) {
    printErr(*cfg.err);
    return 1;
  }
  logger log = newLogger(true);
  if (error failed = doPush(cfg.url, cfg.token, log, pushWhere::inThisProcess)) {
    printErr("FAIL: " + *failed);
    return 1;
  }
  return 0;
}

}  // namespace tavrel
