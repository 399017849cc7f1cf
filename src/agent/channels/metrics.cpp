#include "agent/channels/metrics.h"

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>

#include "files/atomic_file.h"
#include "files/paths.h"
#include "files/service_user.h"
#include "version.h"

namespace tavrel {

namespace {

// One metric: its HELP and TYPE lines, then its samples.
class metricsWriter {
 public:
  void metric(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP tavrel_wl_" + std::string(name) + " " + std::string(help) + "\n";
    text_ += "# TYPE tavrel_wl_" + std::string(name) + " " + std::string(type) + "\n";
    name_ = name;
  }
  void sample(std::string_view labels, double value) {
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

class metricsTeller : public channel {
 public:
  explicit metricsTeller(announcedBy who) : who_(who) {}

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
    const std::string dir = parentDir(cfg.metrics);
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return reachReport{false, "o diretório " + dir + " não existe" +
                                    (dir == nodeExporterTextfiles ? " (instale: prometheus-node-exporter)" : "")};
    }
    if (!agentCanWriteIn(dir)) {
      const std::string who = systemScope() ? "o serviço (usuário " + std::string(serviceUserName) + ")" : "você";
      const std::string fix = systemScope() ? "chgrp " + std::string(serviceUserName) + " " + dir + " && chmod 1775 " + dir
                                            : "chmod u+w " + dir;
      return reachReport{false, who + " não pode escrever em " + dir + " (corrija com: " + fix + ")"};
    }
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
    show(what.told.is, who_ == announcedBy::agent, cfg, log, true);
    return {};
  }

  void everyTick(const decision& now, const state&, const config& cfg, logger& log) override {
    if (!cfg.metrics.empty() && !refusal(cfg)) show(now.is, true, cfg, log, false);
  }

  void stopping(const config& cfg, logger& log) override {
    if (cfg.metrics.empty() || refusal(cfg) || !written_) return;
    facts_.agentUp = false;
    write(cfg, log);
  }

 private:
  // Written when anything in it changed, and at least once a metricsRefresh.
  void show(const verdict& is, bool agentUp, const config& cfg, logger& log, bool pushed) {
    facts_.is = is;
    facts_.connected = is.overall != access::disconnected;
    facts_.agentUp = agentUp;
    facts_.lastPushAt = is.lastPushAt;
    facts_.v4SucceededAt = is.v4.grantedAt;
    facts_.v6SucceededAt = is.v6.grantedAt;
    const auto now = std::chrono::steady_clock::now();
    if (!pushed && written_ && metricsText(facts_) == shown_ && now - writtenAt_ < metricsRefresh) return;
    write(cfg, log);
  }

  void write(const config& cfg, logger& log) {
    const std::string text = metricsText(facts_);
    const error failed = replaceFile(cfg.metrics, text, 0644);
    // A fault is logged when it starts or changes, not at every tick.
    if (failed && failed != failed_) log.log("WARN", "métricas: " + *failed);
    if (!failed && failed_) log.log("INFO", "métricas: gravadas de novo em " + cfg.metrics);
    failed_ = failed;
    if (failed) return;
    shown_ = text;
    written_ = true;
    writtenAt_ = std::chrono::steady_clock::now();
  }

  announcedBy who_;
  metricsFacts facts_;
  std::string shown_;
  bool written_ = false;
  std::chrono::steady_clock::time_point writtenAt_;
  error failed_;
};

}  // namespace

std::string metricsText(const metricsFacts& facts) {
  metricsWriter out;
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
    for (const standing where : {standing::granted, standing::failed, standing::notApplicable, standing::leftOut,
                                 standing::unknown}) {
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
  out.metric("last_push_timestamp_seconds", "gauge", "When the last push was made; 0 for none.");
  out.sample("", static_cast<double>(facts.lastPushAt));
  out.metric("last_success_timestamp_seconds", "gauge", "When the family last got through; 0 for never on record.");
  out.sample("family=\"ipv4\"", static_cast<double>(facts.v4SucceededAt));
  out.sample("family=\"ipv6\"", static_cast<double>(facts.v6SucceededAt));
  out.metric("failed_pushes", "gauge", "Pushes in a row in which a family that applies failed.");
  out.sample("", static_cast<double>(facts.is.failedPushes));
  out.metric("pushes_total", "counter", "Pushes by family and result since the writer of this file started.");
  for (const auto& [key, count] : facts.pushes) {
    out.sample("family=\"" + key.first + "\",result=\"" + key.second + "\"", static_cast<double>(count));
  }
  if (facts.lastPushSeconds >= 0) {
    out.metric("last_push_duration_seconds", "gauge", "How long the last push took.");
    out.sample("", facts.lastPushSeconds);
  }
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
