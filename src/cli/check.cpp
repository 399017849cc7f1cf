// check: everything renewal needs, examined without changing anything: no
// update request, no token sent, no file or directory written, no log line.
#include <algorithm>
#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "agent/channels/announcer.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/status.h"
#include "files/config.h"
#include "files/json.h"
#include "files/local_time.h"
#include "files/os.h"
#include "files/paths.h"
#include "files/process.h"
#include "files/service_user.h"
#include "files/state_file.h"
#include "files/text.h"
#include "service/installer.h"
#include "service/units.h"
#include "update/probe.h"
#include "update/push_cycle.h"
#include "update/push_family.h"
#include "files/url.h"

namespace tavrel {

namespace {

enum class severity { ok, warning, failure };

// One line of the report: "label: ok (detail)", "label: aviso: …" or
// "label: erro: …", or a text of its own.
struct checkItem {
  std::string key;    // its member in the JSON form
  std::string label;  // how the line begins
  severity level = severity::ok;
  std::string text;   // the detail of an ok, or what is wrong and how to mend it
  bool plain = false;  // text is the whole verdict
};

std::string_view levelWord(severity level) {
  switch (level) {
    case severity::ok: return "ok";
    case severity::warning: return "aviso";
    case severity::failure: return "erro";
  }
  return "";
}

std::string lineOf(const checkItem& item) {
  std::string line = item.label + ": ";
  if (item.plain) return line + item.text;
  line += levelWord(item.level);
  if (item.text.empty()) return line;
  return line + (item.level == severity::ok ? " (" + item.text + ")" : ": " + item.text);
}

// What mends a configuration that cannot be used.
std::string configFix(configFault fault, const std::string& path) {
  switch (fault) {
    case configFault::missing: return " (crie-o a partir de /usr/share/doc/tavrel-wl/config.ini.example)";
    case configFault::noToken: return " (acrescente a linha: token = o token do seu provedor)";
    case configFault::noPermission:
      return systemScope() ? " (corrija com: chown root:" + std::string(serviceUserName) + " " + path + " && chmod 640 " +
                                 path + ", ou rode: sudo " + commandFor("install") + ")"
                           : " (rode como o dono do arquivo, ou com sudo)";
    case configFault::notAFile: return " (ponha ali o arquivo de configuração)";
    case configFault::tooLarge: return " (deixe nele só as linhas de configuração)";
    case configFault::badUrl: return " (corrija a linha url = https://servidor/caminho)";
    case configFault::unsafe:  // its words name the fix
    case configFault::tokenFile:
    case configFault::none:
    case configFault::unreadable: break;
  }
  return "";
}

// The period, and a value that was ignored on the way to it.
checkItem periodItem(const config& cfg) {
  checkItem period{"period_seconds", "período", severity::ok, formatDuration(cfg.period)};
  for (const ignoredValue& ignored : cfg.ignored) {
    if (ignored.key != "period_seconds") continue;
    period.level = severity::warning;
    period.text = "ignorado: " + ignored.why + "; usando " + formatDuration(cfg.period);
  }
  return period;
}

checkItem familiesItem(const config& cfg) {
  std::string used(familyChoiceWord(cfg.families));
  if (cfg.families == familyChoice::ipv4) used += "; IPv6 não usado";
  if (cfg.families == familyChoice::ipv6) used += "; IPv4 não usado";
  checkItem families{"familias", "famílias", severity::ok, used};
  for (const ignoredValue& ignored : cfg.ignored) {
    if (ignored.key != "familias") continue;
    families.level = severity::warning;
    families.text = "valor desconhecido " + quoteText(ignored.value) + " ignorado; usando " +
                    std::string(familyChoiceWord(cfg.families)) + " (escreva ambas, ipv4 ou ipv6)";
  }
  return families;
}

// The configuration this user's commands read, and what it holds: each key,
// and each channel's setting, as its row gives it.
void checkConfiguration(std::vector<checkItem>& items, config& cfg, bool& usable, bool& urlKnown) {
  const std::string path = configPath();
  checkItem file{"config", "configuração", severity::ok, ""};
  configFault fault;
  const error unusable = loadConfigFrom(path, cfg, fault);
  usable = !unusable;
  if (unusable) {
    file.level = severity::failure;
    file.text = configFaultText(path, fault, unusable) + configFix(fault, path);
  } else if (const std::vector<std::string> warnings = tokenWarnings(path, cfg); !warnings.empty()) {
    // The first says what to mend first.
    file.level = severity::warning;
    file.text = warnings.front().substr(std::string_view("aviso: ").size());
  } else {
    file.text = path;
  }
  // The system service reads root's file, not this user's.
  if (!systemScope() && ::access(systemUnitOf(listName()).c_str(), F_OK) == 0) {
    file.text += "; o serviço do sistema lê " + systemConfigPathOf(listName()) + ", não este (use: sudo " +
                 commandFor("check") + ")";
  }
  items.push_back(file);
  urlKnown = usable || fault == configFault::noToken;
  if (!urlKnown) return;

  // Only an http or https URL gets here: another is the configuration's fault.
  checkItem url{"url", "url", severity::ok, redactUrl(cfg.url)};
  if (urlScheme(cfg.url) == "http") {
    url.level = severity::warning;
    url.text = "http, sem TLS: o token vai às claras até " + redactUrl(cfg.url) + " (use https)";
  }
  items.push_back(url);
  // Where the token comes from, never the token.
  const std::optional<std::string> credential = credentialName(cfg);
  const std::string source = credential ? "de credencial " + *credential + " (" + std::string(credentialStore) + "/" +
                                              *credential + "), decifra, "
                             : cfg.tokenFile.empty() ? ""
                                                     : "de " + cfg.tokenFile + ", ";
  checkItem token{"token", "token", usable ? severity::ok : severity::failure,
                  usable ? source + "presente, não verificado (use once)"
                         : "ausente (acrescente a linha: token = …, ou token_file = /caminho)",
                  true};
  // What a push would refuse to send is no token either, wherever it was read.
  if (usable && !isValidHeaderValue(cfg.token)) {
    token = {"token", "token", severity::failure,
             "erro: " + source + "com um caractere de controle, que não pode ir num cabeçalho HTTP (corrija-o)", true};
    usable = false;
  }
  // The service loads a credential only as its drop-in says: one named since
  // the install is not loaded, and the service renews nothing until install.
  if (usable && credential && systemScope() && ::access(systemUnitOf(listName()).c_str(), F_OK) == 0 &&
      unitCredential(readUnit(dropInPathOf(listName()))) != credential) {
    token = {"token", "token", severity::failure,
             "erro: o serviço não carrega a credencial " + *credential + ": o seu drop-in é de antes dela (rode: sudo " +
                 commandFor("install") + ")",
             true};
    usable = false;
  }
  items.push_back(token);
  items.push_back(periodItem(cfg));
  items.push_back(familiesItem(cfg));
  for (const channelSetting& row : announcer(announcedBy::agent).settings(cfg, true)) {
    checkItem item{row.name, row.label, severity::ok, row.text};
    if (row.refused) {
      item.level = severity::warning;
      item.text = *row.refused;
    } else if (row.reached) {
      item.text += "; " + row.reached->text;
      if (!row.reached->ok) item.level = severity::warning;
    }
    items.push_back(item);
  }
}

// The data directory: safe for root, writable, made by the first save if missing.
void checkDataDirectory(std::vector<checkItem>& items, bool& safe) {
  const std::string dir = dataDir();
  checkItem data{"data", "dados", severity::ok, dir};
  safe = true;
  if (systemScope()) {
    std::optional<unsafePlace> unsafe;
    const std::optional<serviceUser> service = findServiceUser();
    // A named list's directory lies in the unnamed list's, which may be the service user's too.
    if (error failed = findUnsafeForRoot(dir, unsafe, service ? std::optional<uid_t>(service->uid) : std::nullopt,
                                         listName().empty() ? 1 : 2)) {
      data = {"data", "dados", severity::failure, *failed};
      safe = false;
    } else if (unsafe) {
      data = {"data", "dados", severity::failure,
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
      data = {"data", "dados", severity::failure, dir + " não é um diretório"};
      safe = false;
    } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      data = {"data", "dados", severity::failure, osError("access", dir, errno)};
      safe = false;
    }
  }
  items.push_back(data);
}

// Whether systemctl says the unit is in the state asked ("is-enabled", "is-active").
bool systemctlSays(const std::vector<std::string>& scope, const std::string& question) {
  std::vector<std::string> argv = {"systemctl"};
  argv.insert(argv.end(), scope.begin(), scope.end());
  argv.insert(argv.end(), {question, "--quiet", serviceOf(listName())});
  return !runProgram(argv, nullptr);
}

// The agent that renews: a service installed, enabled and running, and its heartbeat.
void checkAgent(std::vector<checkItem>& items, const state& record, bool& alive) {
  const bool root = systemScope();
  const std::string unit = root ? systemUnitOf(listName()) : userUnitPath(listName());
  const std::vector<std::string> scope = root ? std::vector<std::string>{} : std::vector<std::string>{"--user"};
  const std::int64_t now = wallClockNanoseconds();
  alive = agentAlive(record, now);
  const std::string beat = alive ? "sinal de vida há " + std::to_string(wholeSeconds(now) - record.AgentAlive) + " s"
                                 : "sem sinal de vida";
  checkItem agent{"agent", "agente", severity::ok, ""};
  if (::access(unit.c_str(), F_OK) != 0) {
    agent.level = alive ? severity::ok : severity::warning;
    agent.text = (root ? "o serviço do sistema não está instalado" : "o seu serviço não está instalado") +
                 std::string("; ") + beat + (alive ? "" : " (rode: " + installCommandFor(root) + ")");
  } else {
    const bool enabled = systemctlSays(scope, "is-enabled");
    const bool active = systemctlSays(scope, "is-active");
    agent.text = std::string(root ? "serviço do sistema" : "serviço do usuário") + " instalado, " +
                 (enabled ? "habilitado" : "não habilitado") + ", " + (active ? "ativo" : "parado") + "; " + beat;
    if (!enabled || !active || !alive) {
      agent.level = severity::warning;
      agent.text += " (rode: " + installCommandFor(root) + ")";
    }
  }
  items.push_back(agent);
  // What the running agent itself could not do (write its metrics file),
  // which nothing seen from here tells.
  if (alive && !record.ChannelFault.empty()) {
    items.push_back({"agent_fault", "falha do agente", severity::warning, visibleText(record.ChannelFault)});
  }
}

// Each family, both at once: the name, the connection, the TLS handshake,
// as a push would make them, with what mends a failure. A family the user
// left out is not tried; one this host has no way to the server by is normal.
void checkFamilies(std::vector<checkItem>& items, const config& cfg, bool& reached) {
  const std::vector<addressFamily> tried = familiesOf(cfg.families);
  const requestLimits limits{std::chrono::seconds(10), std::chrono::seconds(10), std::chrono::seconds(5)};
  const confinedProbes probed = probeFamiliesConfined(cfg.url, tried, limits);
  const std::vector<familyProbe>& probes = probed.probes;
  const std::string reachedWhat = urlScheme(cfg.url) == "https" ? "conexão aberta, certificado verificado"
                                                                : "conexão aberta";
  reached = std::any_of(probes.begin(), probes.end(), [](const familyProbe& probe) { return !probe.failed; });
  for (addressFamily family : {addressFamily::v4, addressFamily::v6}) {
    const std::string label(familyLabel(family));
    checkItem item{family == addressFamily::v4 ? "ipv4" : "ipv6", label, severity::ok, reachedWhat};
    const auto at = std::find(tried.begin(), tried.end(), family);
    if (at == tried.end()) {
      item.text = "não usado (familias = " + std::string(familyChoiceWord(cfg.families)) + ")";
      item.plain = true;
    } else if (const familyProbe& probe = probes[static_cast<std::size_t>(at - tried.begin())]; probe.notApplicable) {
      item.text = "ok: sem " + label + " (normal)";
      item.plain = true;
    } else if (probe.failed) {
      // One family is enough for renewal; none is a failure.
      item.level = reached ? severity::warning : severity::failure;
      item.text = visibleText(*probe.failed) + (probe.fix.empty() ? "" : " (" + probe.fix + ")");
    }
    items.push_back(item);
  }
  // What holds in the process that speaks to the server, layer by layer: a
  // missing one weakens the walls around what the answer reaches, but
  // renewal works without it.
  for (const confinementLayer& layer : confinementLayers(probed.held)) {
    items.push_back({std::string(layer.key), "isolamento (" + std::string(layer.label) + ")",
                     layer.holds ? severity::ok : severity::warning, layer.text});
  }
}

// How the agent's own push child was confined at its last push, under the
// service's unit and user, as it told: the walls around what the answer
// reaches where renewal really runs.
void checkAgentIsolation(std::vector<checkItem>& items, const state& record) {
  if (!record.PushIsolation) return;
  checkItem agent{"isolation_agent", "isolamento do agente", severity::ok,
                  "no último push: " + describeConfinement(*record.PushIsolation)};
  for (const confinementLayer& layer : confinementLayers(*record.PushIsolation)) {
    if (layer.holds) continue;
    if (agent.level == severity::ok) agent.text = "no último push faltou";
    agent.level = severity::warning;
    agent.text += " " + std::string(layer.label) + " (" + layer.text + ");";
  }
  if (agent.level == severity::warning) agent.text.pop_back();
  items.push_back(agent);
}

// The last push on record, judged as every channel judges it. A refusal
// with the configuration unchanged since will come again at the next push:
// a fault of the set-up, unlike a network that did not answer, which the
// probes look at as it is now. False for that fault.
bool checkRecord(std::vector<checkItem>& items, const state& record, const config& cfg, bool usable) {
  checkItem last{"last_push", "último push", severity::ok, "nenhum registrado"};
  if (record.LastPushAt <= 0) {
    items.push_back(last);
    return true;
  }
  const verdict v = judge(record, wallClockNanoseconds());
  last.text = "às " + timeOfDayLocal(record.LastPushAt) + ": ";
  const std::string failures = familyFailuresText(v, true);
  if (failures.empty() || failures == familiesText("", "")) {
    last.text += v.latestHeld != 0 ? "acesso liberado até " + hourMinuteLocal(v.latestHeld) : "acesso liberado";
    items.push_back(last);
    return true;
  }
  last.text += failures;
  const bool refused = v.v4.refused() || v.v6.refused();
  const bool unchanged = usable && record.ConfigStamp == cfg.stamp;
  last.level = refused && unchanged ? severity::failure : severity::warning;
  if (refused && unchanged) {
    last.text += fixOf(v) == fixKind::token ? " (recusado, e a configuração não mudou desde então: corrija o token)"
                                            : " (recusado, e a configuração não mudou desde então)";
  } else if (refused) {
    last.text += " (a configuração mudou desde então: o próximo push dirá)";
  }
  items.push_back(last);
  return !(refused && unchanged);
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
  // The configuration as root reads it; the rest as the service would see it.
  checkConfiguration(items, cfg, usable, urlKnown);
  if (error failed = leaveRootToRead()) {
    printErr(*failed);
    return 1;
  }
  checkDataDirectory(items, safe);
  const state record = loadState(commandDataDirectory());
  const std::string connected = record.Enabled ? "conectado" : "desconectado";
  if (record.DamageFound) {
    items.push_back({"state", "estado", severity::failure,
                     "danificado: " + visibleText(record.Damage) +
                         " (um agente em execução o regrava; sem agente, rode: " + commandFor("connect") + " ou " +
                         commandFor("disconnect") + ")"});
  } else if (!record.Damage.empty()) {
    items.push_back({"state", "estado", severity::warning,
                     connected + "; estava danificado (" + visibleText(record.Damage) + "), guardado em " +
                         std::string(damagedStateFileName) + ": o agente o regravou com o que sabia"});
  } else {
    items.push_back({"state", "estado", severity::ok, connected, true});
  }
  checkAgent(items, record, alive);
  const bool notRefused = checkRecord(items, record, cfg, usable);
  if (urlKnown) checkFamilies(items, cfg, reached);
  checkAgentIsolation(items, record);
  // Renewal works now when there is a configuration to push with that the
  // server did not refuse, a place to record it, a family that reaches the
  // server, and, while connected, an agent alive to renew.
  const bool works = usable && notRefused && safe && !record.DamageFound && reached && (!record.Enabled || alive);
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
