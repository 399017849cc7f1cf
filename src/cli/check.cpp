// check: everything renewal needs, examined without changing anything: no
// update request, no token sent, no file or directory written, no log line.
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/announcer.h"
#include "agent/service.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/status.h"
#include "files/config.h"
#include "files/json.h"
#include "files/local_time.h"
#include "files/os.h"
#include "files/paths.h"
#include "files/process.h"
#include "files/state_file.h"
#include "files/text.h"
#include "update/push_family.h"
#include "update/url.h"

namespace tavrel {

namespace {

enum class verdict { ok, warning, failure };

// One line of the report: "label: ok (detail)", "label: aviso: …" or
// "label: erro: …", or a text of its own.
struct checkItem {
  std::string key;    // its member in the JSON form
  std::string label;  // how the line begins
  verdict level = verdict::ok;
  std::string text;   // the detail of an ok, or what is wrong and how to mend it
  bool plain = false;  // text is the whole verdict
};

std::string_view levelWord(verdict level) {
  switch (level) {
    case verdict::ok: return "ok";
    case verdict::warning: return "aviso";
    case verdict::failure: return "erro";
  }
  return "";
}

std::string lineOf(const checkItem& item) {
  std::string line = item.label + ": ";
  if (item.plain) return line + item.text;
  line += levelWord(item.level);
  if (item.text.empty()) return line;
  return line + (item.level == verdict::ok ? " (" + item.text + ")" : ": " + item.text);
}

// The configuration this user's commands read, and what it holds.
void checkConfiguration(std::vector<checkItem>& items, config& cfg, bool& usable, bool& urlKnown) {
  const std::string path = configPath();
  checkItem file{"config", "configuração", verdict::ok, ""};
  configFault fault;
  const error unusable = loadConfigFrom(path, cfg, fault);
  usable = !unusable;
  if (unusable) {
    file.level = verdict::failure;
    file.text = *unusable;
    if (fault == configFault::missing) {
      file.text += " (crie-o a partir de /usr/share/doc/tavrel-wl/config.ini.example)";
    } else if (fault == configFault::noToken) {
      file.text += " (ponha o token em " + path + ")";
    }
  } else if (std::optional<std::string> exposed = exposedTokenWarning(path)) {
    file.level = verdict::warning;
    file.text = exposed->substr(std::string_view("aviso: ").size());
  } else {
    file.text = path;
  }
  // The system service reads root's file, not this user's.
  if (!runningAsRoot() && ::access(std::string(unitPath).c_str(), F_OK) == 0) {
    file.text += "; o serviço do sistema lê /etc/tavrel-wl/config.ini, não este (use: sudo tavrel-wl check)";
  }
  items.push_back(file);
  urlKnown = usable || fault == configFault::noToken;
  if (!urlKnown) return;

  checkItem url{"url", "url", verdict::ok, ""};
  const std::string scheme = urlScheme(cfg.url);
  if (scheme == "http") {
    url.level = verdict::warning;
    url.text = "http, sem TLS: o token vai às claras até " + redactUrl(cfg.url) + " (use https)";
  } else if (scheme != "https") {
    url.level = verdict::failure;
    url.text = "não é um endereço http ou https: " + quoteText(redactUrl(cfg.url));
  } else {
    url.text = redactUrl(cfg.url);
  }
  items.push_back(url);
  items.push_back({"token", "token", usable ? verdict::ok : verdict::failure,
                   usable ? "presente, não verificado (use once)" : "ausente (ponha-o em " + configPath() + ")", true});
  items.push_back({"period_seconds", "período", verdict::ok, formatDuration(cfg.period)});

  const announcer channels(announcedBy::agent);
  std::vector<std::string> refusals = channels.refusals(cfg);
  const auto refusalOf = [&refusals](std::string_view prefix) -> std::optional<std::string> {
    for (const std::string& refusal : refusals) {
      if (refusal.rfind(prefix, 0) == 0) return refusal;
    }
    return std::nullopt;
  };
  checkItem hook{"hook", "hook", verdict::ok, cfg.hook.empty() ? "nenhum" : cfg.hook};
  if (std::optional<std::string> refused = refusalOf("hook recusado: ")) {
    hook.level = verdict::warning;
    hook.text = *refused;
  }
  items.push_back(hook);
  items.push_back({"notificacoes", "notificações", verdict::ok, cfg.notifications ? "ligadas" : "desligadas"});
  checkItem monitor{"monitor", "monitor", verdict::ok, cfg.monitor.empty() ? "nenhum" : "configurado"};
  if (std::optional<std::string> refused = refusalOf("monitor recusado: ")) {
    monitor.level = verdict::warning;
    monitor.text = *refused;
  }
  items.push_back(monitor);
}

// The data directory: safe for root, writable, made by the first save if missing.
void checkDataDirectory(std::vector<checkItem>& items, bool& safe) {
  const std::string dir = dataDir();
  checkItem data{"data", "dados", verdict::ok, dir};
  safe = true;
  if (runningAsRoot()) {
    std::optional<unsafePlace> unsafe;
    if (error failed = findUnsafeForRoot(dir, unsafe)) {
      data = {"data", "dados", verdict::failure, *failed};
      safe = false;
    } else if (unsafe) {
      data = {"data", "dados", verdict::failure,
              "diretório de dados inseguro: " + unsafe->path + " " + unsafe->why + " (corrija com: chown root:root " +
                  unsafe->path + " && chmod go-w " + unsafe->path + ", ou aponte TAVREL_WL_DIR para outro lugar)"};
      safe = false;
    }
  }
  if (safe) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
      data.text += ", ainda não existe: o primeiro comando o cria";
    } else if (!S_ISDIR(info.st_mode)) {
      data = {"data", "dados", verdict::failure, dir + " não é um diretório"};
      safe = false;
    } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      data = {"data", "dados", verdict::failure, osError("access", dir, errno)};
      safe = false;
    }
  }
  items.push_back(data);
}

// Whether systemctl says the unit is in the state asked ("is-enabled", "is-active").
bool systemctlSays(const std::vector<std::string>& scope, const std::string& question) {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), scope.begin(), scope.end());
  argv.insert(argv.end(), {question, "--quiet", "tavrel-wl"});
  return !runProgram(argv, nullptr);
}

// The agent that renews: a service installed, enabled and running, and its heartbeat.
void checkAgent(std::vector<checkItem>& items, const state& record, bool& alive) {
  const bool root = runningAsRoot();
  const std::string unit = root ? std::string(unitPath) : userUnitPath();
  const std::vector<std::string> scope = root ? std::vector<std::string>{} : std::vector<std::string>{"--user"};
  const std::int64_t now = wallClockNanoseconds();
  alive = agentAlive(record, now);
  const std::string beat = alive ? "sinal de vida há " + std::to_string(wholeSeconds(now) - record.AgentAlive) + " s"
                                 : "sem sinal de vida";
  checkItem agent{"agent", "agente", verdict::ok, ""};
  if (::access(unit.c_str(), F_OK) != 0) {
    agent.level = alive ? verdict::ok : verdict::warning;
    agent.text = (root ? "o serviço do sistema não está instalado" : "o seu serviço não está instalado") +
                 std::string("; ") + beat + (alive ? "" : " (rode: " + std::string(installCommandFor(root)) + ")");
  } else {
    const bool enabled = systemctlSays(scope, "is-enabled");
    const bool active = systemctlSays(scope, "is-active");
    agent.text = std::string(root ? "serviço do sistema" : "serviço do usuário") + " instalado, " +
                 (enabled ? "habilitado" : "não habilitado") + ", " + (active ? "ativo" : "parado") + "; " + beat;
    if (!enabled || !active || !alive) {
      agent.level = verdict::warning;
      agent.text += " (rode: " + std::string(installCommandFor(root)) + ")";
    }
  }
  items.push_back(agent);
}

// Each family, both at once: the name, the connection, the TLS handshake.
void checkFamilies(std::vector<checkItem>& items, const config& cfg, bool& reached) {
  const std::vector<addressFamily> families = {addressFamily::v4, addressFamily::v6};
  const requestLimits limits{std::chrono::seconds(10), std::chrono::seconds(10), std::chrono::seconds(5)};
  const std::vector<familyProbe> probes = probeFamilies(cfg.url, families, limits);
  const std::string reachedWhat = urlScheme(cfg.url) == "https" ? "conexão aberta, certificado verificado"
                                                                : "conexão aberta";
  reached = false;
  for (std::size_t i = 0; i < families.size(); ++i) {
    const std::string label(familyLabel(families[i]));
    checkItem family{families[i] == addressFamily::v4 ? "ipv4" : "ipv6", label, verdict::ok, reachedWhat};
    if (!probes[i].failed) {
      reached = true;
    } else if (families[i] == addressFamily::v6 && probes[i].reachedNoServer) {
      family.text = "ok: sem IPv6 (normal)";
      family.plain = true;
    } else {
      family.level = families[i] == addressFamily::v6 ? verdict::warning : verdict::failure;
      family.text = visibleText(*probes[i].failed);
    }
    items.push_back(family);
  }
}

std::string reportJson(const std::vector<checkItem>& items, bool works) {
  jsonWriter out(false);
  out.beginObject();
  for (const checkItem& item : items) {
    out.key(item.key).beginObject();
    out.key("status").string(levelWord(item.level));
    out.key("text").string(lineOf(item).substr(item.label.size() + 2));
    out.endObject();
  }
  out.key("renewal_works").boolean(works);
  out.endObject();
  return out.text();
}

}  // namespace

int checkCommand(const arguments& args) {
  std::vector<checkItem> items;
  config cfg;
  bool usable = false, urlKnown = false, safe = false, alive = false, reached = false;
  checkConfiguration(items, cfg, usable, urlKnown);
  checkDataDirectory(items, safe);
  const state record = loadState(commandDataDirectory());
  items.push_back({"state", "estado", verdict::ok, record.Enabled ? "conectado" : "desconectado", true});
  checkAgent(items, record, alive);
  if (urlKnown) checkFamilies(items, cfg, reached);
  // Renewal works now when there is a configuration to push with, a place to
  // record it, a family that reaches the server, and, while connected, an
  // agent alive to renew.
  const bool works = usable && safe && reached && (!record.Enabled || alive);
  if (!args.empty() && args[0] == "--json") {
    printOut(reportJson(items, works));
  } else {
    std::string text;
    for (const checkItem& item : items) text += lineOf(item) + "\n";
    text += works ? "a renovação funciona" : "a renovação não funciona agora";
    printOut(text);
  }
  return works ? 0 : 1;
}

}  // namespace tavrel
