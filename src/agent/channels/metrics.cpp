#include "agent/channels/metrics.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "files/atomic_file.h"
#include "files/paths.h"
#include "files/service_user.h"
#include "files/text.h"
#include "version.h"

namespace tavrel {

namespace {

// One metric: its HELP and TYPE lines, then its samples. A named list's
// samples all carry its name, so that several lists' files, merged by one
// node exporter, never name the same series; the HELP and TYPE lines stay
// the same in every file.
class metricsWriter {
 public:
  explicit metricsWriter(const std::string& list) : list_(list.empty() ? "" : "lista=\"" + list + "\"") {}

  void metric(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP tavrel_wl_" + std::string(name) + " " + std::string(help) + "\n";
    text_ += "# TYPE tavrel_wl_" + std::string(name) + " " + std::string(type) + "\n";
    name_ = name;
  }
  void sample(std::string_view own, double value) {
    const std::string labels = list_.empty() || own.empty() ? list_ + std::string(own) : list_ + "," + std::string(own);
    char number[32];
    // Whole numbers as integers; others to the millisecond.
    if (value == static_cast<double>(static_cast<std::int64_t>(value))) {
      std::snprintf(number, sizeof number, "%lld", static_cast<long long>(value));
    } else {
      std::snprintf(number, sizeof number, "%.3f", value);
    }
    text_ += "tavrel_wl_" + name_ + (labels.empty() ? "" : "{" + std::string(labels) + "}") + " " + number + "\n";
  }
  std::string text() const { return text_; }

 private:
  std::string list_;
  std::string text_;
  std::string name_;
};

// A verdict's word as a label value: "config_broken" for "config-broken".
std::string labelOf(std::string_view word) {
  std::string label(word);
  std::replace(label.begin(), label.end(), '-', '_');
  return label;
}

// How a family's request of a push ended, as the pushes counter names it;
// none for a family not tried.
std::optional<std::string_view> resultLabel(const familyOutcome& family) {
  if (family.record.OK) return "ok";
  switch (family.how.end) {
    case requestEnd::answered: return "refused";
    case requestEnd::unanswered: return "unanswered";
    case requestEnd::notSent: return "not_sent";
    case requestEnd::notApplicable: return "not_applicable";
    case requestEnd::leftOut: break;
  }
  return std::nullopt;
}

std::string familyLabelOf(addressFamily family) { return family == addressFamily::v4 ? "ipv4" : "ipv6"; }

// Why the service cannot keep the file at path, found without writing; none
// when it can. In a sticky directory (1775, as the README sets the node
// exporter's up) only a name's owner may replace it: a file or temporary
// file that another user holds there keeps the agent from writing.
std::optional<std::string> writableFault(const std::string& path) {
  const std::string dir = parentDir(path);
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return "o diretório " + dir + " não existe" +
           (dir == nodeExporterTextfiles ? " (instale: prometheus-node-exporter)" : "");
  }
  const bool system = systemScope();
  const std::string who = system ? "o serviço (usuário " + std::string(serviceUserName) + ")" : "você";
  if (!agentCanWriteIn(dir)) {
    const std::string fix = system ? "chgrp " + std::string(serviceUserName) + " " + dir + " && chmod 1775 " + dir
                                   : "chmod u+w " + dir;
    return who + " não pode escrever em " + dir + " (corrija com: " + fix + ")";
  }
  const std::optional<serviceUser> service = system ? findServiceUser() : std::nullopt;
  const uid_t writer = service ? service->uid : ::geteuid();
  if ((info.st_mode & S_ISVTX) != 0) {
    for (const std::string& name : {path, path + ".tmp"}) {
      struct stat held {};
      if (::lstat(name.c_str(), &held) == 0 && held.st_uid != writer && info.st_uid != writer) {
        return name + " pertence ao usuário " + userName(held.st_uid) + ", e num diretório com o bit sticky " + who +
               " não pode substituí-lo (remova-o, ou escolha outro nome em metricas =)";
      }
    }
  }
  return std::nullopt;
}

class metricsTeller : public channel {
 public:
  explicit metricsTeller(announcedBy who) : who_(who) { facts_.list = listName(); }

  std::string_view name() const override { return "metrics"; }

  std::optional<std::pair<std::string, std::string>> setting(const config& cfg) const override {
    return std::pair{std::string("métricas"), cfg.metrics.empty() ? std::string("nenhuma") : cfg.metrics};
  }

  error refusal(const config& cfg) const override {
    if (cfg.metrics.empty()) return {};
    if (error fault = metricsPathFault(cfg.metrics)) return "métricas recusadas: " + *fault;
    return {};
  }

  // Where the file goes, looked at without writing: the directory, whether
  // the agent may write there, and whether a node exporter reads it.
  std::optional<reachReport> reach(const config& cfg) const override {
    if (cfg.metrics.empty() || refusal(cfg)) return std::nullopt;
    if (const std::optional<std::string> fault = writableFault(cfg.metrics)) return reachReport{false, *fault};
    const std::string dir = parentDir(cfg.metrics);
    std::string text = "o diretório existe e " + std::string(systemScope() ? "o serviço" : "você") + " pode escrever nele";
    struct stat exporter {};
    if (dir == nodeExporterTextfiles) {
      text += "; é o diretório de textfile do node exporter";
    } else if (::stat(std::string(nodeExporterTextfiles).c_str(), &exporter) == 0) {
      text += "; o node exporter lê " + std::string(nodeExporterTextfiles) + ", não este (a menos que o seu leia)";
    } else {
      text += "; nenhum node exporter do Debian instalado (" + std::string(nodeExporterTextfiles) + " não existe)";
    }
    return reachReport{true, text};
  }

  std::optional<keptFile> kept(const config& cfg) const override {
    if (cfg.metrics.empty() || refusal(cfg)) return std::nullopt;
    return keptFile{cfg.metrics, std::string(metricsMark), [path = cfg.metrics] { return writableFault(path); }};
  }
  error fault() const override { return failed_; }

  // A push's counts and duration. A command writes the file only where no
  // agent runs: an agent takes the push up, and writes its own counts.
  bool wanted(const announcement& what, const config& cfg) const override {
    if (cfg.metrics.empty() || refusal(cfg) || what.what != announcement::kind::push) return false;
    return who_ == announcedBy::agent || !what.told.is.agentAlive;
  }

  error tell(const announcement& what, const config& cfg, logger& log, std::optional<channelRun>&) override {
    if (what.outcome) {
      for (const auto& [family, got] : {std::pair{addressFamily::v4, &what.outcome->v4},
                                        std::pair{addressFamily::v6, &what.outcome->v6}}) {
        if (const auto result = resultLabel(*got)) ++facts_.pushes[{familyLabelOf(family), std::string(*result)}];
      }
    }
    if (what.pushMilliseconds) facts_.lastPushSeconds = static_cast<double>(*what.pushMilliseconds) / 1000;
    show(what.told.is, who_ == announcedBy::agent);
    write(cfg, log, what.at, lastTick_);
    return {};
  }

  void everyTick(const decision& now, const state&, const config& cfg, logger& log, const instant& at) override {
    if (cfg.metrics.empty() || refusal(cfg)) return;
    lastTick_ = at.boot;
    show(now.is, true);
    // Written when anything in it changed, and at least once a metricsRefresh,
    // so that its age shows an agent that still runs.
    metricsFacts unchanged = facts_;
    unchanged.writtenAt = shown_.writtenAt;
    if (writtenAtBoot_ && unchanged == shown_ && at.boot - *writtenAtBoot_ < metricsRefresh) return;
    write(cfg, log, at.wall(), at.boot);
  }

  void stopping(const config& cfg, logger& log, const instant& at) override {
    if (cfg.metrics.empty() || refusal(cfg) || !writtenAtBoot_) return;
    facts_.agentUp = false;
    write(cfg, log, at.wall(), at.boot);
  }

 private:
  void show(const verdict& is, bool agentUp) {
    facts_.is = is;
    facts_.connected = is.overall != access::disconnected;
    facts_.agentUp = agentUp;
    facts_.lastPushAt = is.lastPushAt;
    facts_.v4SucceededAt = is.v4.grantedAt;
    facts_.v6SucceededAt = is.v6.grantedAt;
  }

  void write(const config& cfg, logger& log, std::int64_t wallNow, nanoseconds bootNow) {
    facts_.writtenAt = wallNow;
    error failed = replaceFile(cfg.metrics, metricsText(facts_), 0644);
    if (failed) failed = "métricas: não gravadas: " + *failed + fixOf(cfg.metrics);
    // A fault is logged when it starts or changes, not at every tick.
    if (failed && failed != failed_) log.log("WARN", *failed);
    if (!failed && failed_) log.log("INFO", "métricas: gravadas de novo em " + cfg.metrics);
    failed_ = failed;
    if (failed) return;
    shown_ = facts_;
    writtenAtBoot_ = bootNow;
  }

  // What mends a write that failed: a unit that does not let the service
  // write there yet (its directory is read-only to this process alone), or a
  // directory or a name it may not write.
  static std::string fixOf(const std::string& path) {
    struct statvfs mounted {};
    if (::statvfs(parentDir(path).c_str(), &mounted) == 0 && (mounted.f_flag & ST_RDONLY) != 0) {
      return systemScope() ? " (o serviço ainda não pode escrever ali: rode sudo tavrel-wl install --refresh)" : "";
    }
    if (const std::optional<std::string> fault = writableFault(path)) return " (" + *fault + ")";
    return "";
  }

  announcedBy who_;
  metricsFacts facts_;
  metricsFacts shown_;                     // as last written
  std::optional<nanoseconds> writtenAtBoot_;  // when, on the boot clock; none before the first write
  nanoseconds lastTick_{0};                // the agent's last reading of its boot clock
  error failed_;
};

}  // namespace

std::string metricsText(const metricsFacts& facts) {
  metricsWriter out(facts.list);
  out.metric("agent_up", "gauge", "Whether an agent runs and keeps this file (0 once it stopped).");
  out.sample("", facts.agentUp ? 1 : 0);
  out.metric("connected", "gauge", "Whether renewal is switched on (tavrel-wl connect).");
  out.sample("", facts.connected ? 1 : 0);
  out.metric("access", "gauge", "The access as a whole: 1 for the state it is in.");
  for (const access overall : {access::whole, access::partial, access::none, access::configBroken, access::disconnected}) {
    out.sample("state=\"" + labelOf(accessWord(overall)) + "\"", facts.is.overall == overall ? 1 : 0);
  }
  const addressFamily both[] = {addressFamily::v4, addressFamily::v6};
  out.metric("family_standing", "gauge", "Each address family's standing: 1 for the one it is in.");
  for (const addressFamily family : both) {
    for (const standing where : {standing::granted, standing::lapsed, standing::failed, standing::notApplicable,
                                 standing::leftOut, standing::unknown}) {
      out.sample("family=\"" + familyLabelOf(family) + "\",standing=\"" + labelOf(standingWord(where)) + "\"",
                 facts.is[family].where == where ? 1 : 0);
    }
  }
  out.metric("entry_expiry_timestamp_seconds", "gauge",
             "When the entry the server holds for the family lapses, on this host's clock; 0 for none held.");
  for (const addressFamily family : both) {
    const familyVerdict& got = facts.is[family];
    out.sample("family=\"" + familyLabelOf(family) + "\"", static_cast<double>(got.holds ? got.expiresAt : 0));
  }
  out.metric("next_attempt_timestamp_seconds", "gauge",
             "When the agent plans its next push; 0 for none planned (disconnected, no agent, a broken configuration).");
  out.sample("", static_cast<double>(facts.is.nextAttemptAt));
  out.metric("last_push_timestamp_seconds", "gauge", "When the last push was made; 0 for none.");
  out.sample("", static_cast<double>(facts.lastPushAt));
  out.metric("last_success_timestamp_seconds", "gauge", "When the family last got through; 0 for never on record.");
  out.sample("family=\"ipv4\"", static_cast<double>(facts.v4SucceededAt));
  out.sample("family=\"ipv6\"", static_cast<double>(facts.v6SucceededAt));
  out.metric("consecutive_failed_pushes", "gauge", "Pushes in a row in which a family that applies failed; 0 after one "
             "where none did.");
  out.sample("", static_cast<double>(facts.is.failedPushes));
  out.metric("pushes_total", "counter", "Pushes by family and result since the writer of this file started.");
  for (const auto& [key, count] : facts.pushes) {
    out.sample("family=\"" + key.first + "\",result=\"" + key.second + "\"", static_cast<double>(count));
  }
  if (facts.lastPushSeconds >= 0) {
    out.metric("last_push_duration_seconds", "gauge", "How long the last push took.");
    out.sample("", facts.lastPushSeconds);
  }
  out.metric("metrics_written_timestamp_seconds", "gauge",
             "When this file was written; an agent rewrites it at least once a minute.");
  out.sample("", static_cast<double>(facts.writtenAt));
  out.metric("info", "gauge", "The program's version.");
  out.sample("version=\"" + std::string(programVersion) + "\"", 1);
  return out.text();
}

error metricsPathFault(const std::string& path) {
  if (path.front() != '/') return "o caminho precisa ser absoluto: " + path;
  constexpr std::string_view suffix = ".prom";
  const std::string name = path.substr(path.find_last_of('/') + 1);
  if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
    return "o nome do arquivo precisa terminar em .prom (o node exporter só lê esses): " + path;
  }
  return {};
}

std::unique_ptr<channel> metricsChannel(announcedBy who) { return std::make_unique<metricsTeller>(who); }

}  // namespace tavrel
