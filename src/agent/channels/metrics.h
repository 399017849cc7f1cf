// The verdict as Prometheus metrics: a text file (metricas = /path/x.prom)
// that the node exporter's textfile collector reads, kept by the agent after
// every tick and push, and by once and connect where no agent runs. Its
// labels are bounded: a family and fixed words, never a token, a URL or an
// address of the host.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "agent/channels/channel.h"

namespace tavrel {

// Where Debian's prometheus-node-exporter reads text files of metrics.
inline constexpr std::string_view nodeExporterTextfiles = "/var/lib/prometheus/node-exporter";

// The agent rewrites an unchanged file this often, so that its age shows an
// agent that still runs.
inline constexpr std::chrono::seconds metricsRefresh{60};

// What the file shows.
struct metricsFacts {
  std::string list;  // a named list's name, which every series then carries as its "lista" label
  verdict is;
  bool connected = false;
  bool agentUp = false;
  std::int64_t lastPushAt = 0;                  // Unix seconds; 0 for none
  std::int64_t v4SucceededAt = 0, v6SucceededAt = 0;  // each family's last success, Unix seconds; 0 for none
  // Pushes by family ("ipv4", "ipv6") and result ("ok", "refused",
  // "unanswered", "not_sent", "not_applicable") since the writer started.
  std::map<std::pair<std::string, std::string>, std::int64_t> pushes;
  double lastPushSeconds = -1;  // how long the last push took; below 0: none yet
  std::int64_t writtenAt = 0;   // when the file is written, Unix seconds

  bool operator==(const metricsFacts&) const = default;
};

// The first words of the file: what tells a file of the program's own.
inline constexpr std::string_view metricsMark = "# HELP tavrel_wl_";

// The file's text, in Prometheus's text format.
std::string metricsText(const metricsFacts& facts);

// Why path cannot be the metrics file: not absolute, or not named *.prom;
// none when it can.
error metricsPathFault(const std::string& path);

std::unique_ptr<channel> metricsChannel(announcedBy who);

}  // namespace tavrel
