#include "agent/channels/metrics.h"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

#include "support/scratch.h"

namespace tavrel {
namespace {

// The samples of a metrics text, by series (name and labels as written), and
// its HELP and TYPE lines in order.
struct parsedMetrics {
  std::map<std::string, double> samples;
  std::vector<std::string> comments;
};

parsedMetrics parse(const std::string& text) {
  parsedMetrics parsed;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("# ", 0) == 0) {
      parsed.comments.push_back(line);
      continue;
    }
    const std::size_t blank = line.rfind(' ');
    EXPECT_TRUE(parsed.samples.emplace(line.substr(0, blank), std::stod(line.substr(blank + 1))).second)
        << "series twice: " << line;
  }
  return parsed;
}

// IPv4 refused while IPv6 holds an entry, after two such pushes.
metricsFacts partialAccess() {
  metricsFacts facts;
  facts.is.overall = access::partial;
  facts.is.v4.where = standing::failed;
  facts.is.v4.address = "203.0.113.7";
  facts.is.v6.where = standing::granted;
  facts.is.v6.address = "2001:db8::1";
  facts.is.v6.expiresAt = 1'800'000'600;
  facts.is.v6.holds = true;
  facts.is.failedPushes = 2;
  facts.is.nextAttemptAt = 1'800'000'030;
  facts.connected = true;
  facts.agentUp = true;
  facts.lastPushAt = 1'800'000'000;
  facts.v4SucceededAt = 1'799'999'000;
  facts.v6SucceededAt = 1'800'000'000;
  facts.pushes[{"ipv4", "refused"}] = 2;
  facts.pushes[{"ipv6", "ok"}] = 2;
  facts.lastPushSeconds = 0.125;
  facts.writtenAt = 1'800'000'005;
  return facts;
}

TEST(Metrics, EachSeriesSaysWhatItMeans) {
  const parsedMetrics got = parse(metricsText(partialAccess()));
  const std::map<std::string, double> expected = {
      {"tavrel_wl_agent_up", 1},
      {"tavrel_wl_connected", 1},
      // One state of five, the one the access is in.
      {"tavrel_wl_access{state=\"whole\"}", 0},
      {"tavrel_wl_access{state=\"partial\"}", 1},
      {"tavrel_wl_access{state=\"none\"}", 0},
      {"tavrel_wl_access{state=\"config_broken\"}", 0},
      {"tavrel_wl_access{state=\"disconnected\"}", 0},
      // Each family in one standing.
      {"tavrel_wl_family_standing{family=\"ipv4\",standing=\"failed\"}", 1},
      {"tavrel_wl_family_standing{family=\"ipv6\",standing=\"granted\"}", 1},
      // Only the entry held has an expiry.
      {"tavrel_wl_entry_expiry_timestamp_seconds{family=\"ipv4\"}", 0},
      {"tavrel_wl_entry_expiry_timestamp_seconds{family=\"ipv6\"}", 1'800'000'600},
      {"tavrel_wl_next_attempt_timestamp_seconds", 1'800'000'030},
      {"tavrel_wl_last_push_timestamp_seconds", 1'800'000'000},
      // Each family's own last success.
      {"tavrel_wl_last_success_timestamp_seconds{family=\"ipv4\"}", 1'799'999'000},
      {"tavrel_wl_last_success_timestamp_seconds{family=\"ipv6\"}", 1'800'000'000},
      {"tavrel_wl_consecutive_failed_pushes", 2},
      {"tavrel_wl_pushes_total{family=\"ipv4\",result=\"refused\"}", 2},
      {"tavrel_wl_pushes_total{family=\"ipv6\",result=\"ok\"}", 2},
      {"tavrel_wl_last_push_duration_seconds", 0.125},
      {"tavrel_wl_metrics_written_timestamp_seconds", 1'800'000'005},
      {"tavrel_wl_info{version=\"1.1.0\"}", 1},
  };
  for (const auto& [series, value] : expected) {
    ASSERT_TRUE(got.samples.count(series)) << series;
    EXPECT_DOUBLE_EQ(got.samples.at(series), value) << series;
  }
  int standings = 0;
  for (const auto& [series, value] : got.samples) {
    if (series.rfind("tavrel_wl_family_standing", 0) == 0) standings += static_cast<int>(value);
    // No label carries an address of the host.
    EXPECT_EQ(series.find("203.0.113.7"), std::string::npos);
    EXPECT_EQ(series.find("2001:db8"), std::string::npos);
  }
  EXPECT_EQ(standings, 2);
  // Every metric says what it is before its samples, a counter as a counter.
  EXPECT_EQ(got.comments.front(), "# HELP tavrel_wl_agent_up Whether an agent runs and keeps this file (0 once it stopped).");
  EXPECT_NE(std::find(got.comments.begin(), got.comments.end(), "# TYPE tavrel_wl_pushes_total counter"),
            got.comments.end());
}

// A named list's series carry its name, and its file describes every metric
// as the unnamed list's does: one node exporter merges both.
TEST(Metrics, ANamedListsSeriesCarryItsName) {
  const parsedMetrics unnamed = parse(metricsText(partialAccess()));
  metricsFacts facts = partialAccess();
  facts.list = "trabalho";
  const parsedMetrics named = parse(metricsText(facts));
  EXPECT_EQ(named.comments, unnamed.comments);
  ASSERT_EQ(named.samples.size(), unnamed.samples.size());
  for (const auto& [series, value] : named.samples) EXPECT_NE(series.find("{lista=\"trabalho\""), std::string::npos) << series;
  EXPECT_EQ(named.samples.at("tavrel_wl_access{lista=\"trabalho\",state=\"partial\"}"), 1);
  EXPECT_EQ(named.samples.at("tavrel_wl_agent_up{lista=\"trabalho\"}"), 1);
}

TEST(Metrics, OnlyAnAbsolutePromFileIsTaken) {
  const struct {
    std::string path;
    bool taken;
  } cases[] = {
      {"/var/lib/prometheus/node-exporter/tavrel-wl.prom", true},
      {"/tmp/x.prom", true},
      {"x.prom", false},
      {"/tmp/x.txt", false},
      {"/tmp/.prom", false},
      {"/tmp/x.prom/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!metricsPathFault(c.path), c.taken) << c.path;
}

// The agent's metrics channel, writing its file in a scratch directory.
struct agentsFile {
  testing::scratchDir scratch;
  logger log = newLogger(dataDirectory{scratch.dataDir()}, false);
  std::unique_ptr<channel> metrics = metricsChannel(announcedBy::agent);
  config cfg = [this] {
    config c;
    c.metrics = scratch.file("tavrel-wl.prom");
    return c;
  }();
};

// The agent's channel on the agent's clock: a file that changes is written at
// once, an unchanged one at least once a minute, and only then.
TEST(Metrics, AnUnchangedFileIsWrittenOnceAMinuteAndNoMore) {
  agentsFile f;
  logger& log = f.log;
  channel& metrics = *f.metrics;
  const config& cfg = f.cfg;
  decision told;
  told.is.overall = access::whole;
  const auto written = [&] {
    return parse(testing::readText(cfg.metrics)).samples.at("tavrel_wl_metrics_written_timestamp_seconds");
  };
  const auto at = [](std::int64_t seconds) {
    return instant{std::chrono::seconds(seconds), (1'800'000'000 + seconds) * 1'000'000'000};
  };
  metrics.everyTick(told, state{}, cfg, log, at(0));
  EXPECT_EQ(written(), 1'800'000'000);
  metrics.everyTick(told, state{}, cfg, log, at(30));
  EXPECT_EQ(written(), 1'800'000'000);
  metrics.everyTick(told, state{}, cfg, log, at(60));
  EXPECT_EQ(written(), 1'800'000'060);
  told.is.overall = access::partial;
  metrics.everyTick(told, state{}, cfg, log, at(70));
  EXPECT_EQ(written(), 1'800'000'070);
  EXPECT_EQ(parse(testing::readText(cfg.metrics)).samples.at("tavrel_wl_access{state=\"partial\"}"), 1);
  // The agent stops: the file says so at once.
  metrics.stopping(cfg, log, at(75));
  EXPECT_EQ(parse(testing::readText(cfg.metrics)).samples.at("tavrel_wl_agent_up"), 0);
  EXPECT_FALSE(metrics.fault());
}

// The channel takes each family's facts from the agent's decision as they
// are: its last success, its standing, its entry's expiry.
TEST(Metrics, TheAgentsFileShowsEachFamilyItsOwn) {
  agentsFile f;
  logger& log = f.log;
  channel& metrics = *f.metrics;
  const config& cfg = f.cfg;
  decision told;
  told.is.overall = access::partial;
  told.is.v4.where = standing::granted;
  told.is.v4.expiresAt = 1'800'000'600;
  told.is.v4.holds = true;
  told.is.v4.grantedAt = 1'799'999'000;
  told.is.v6.where = standing::failed;
  told.is.v6.grantedAt = 1'799'990'000;
  metrics.everyTick(told, state{}, cfg, log, instant{std::chrono::seconds(0), 1'800'000'000'000'000'000});
  const parsedMetrics got = parse(testing::readText(cfg.metrics));
  EXPECT_EQ(got.samples.at("tavrel_wl_last_success_timestamp_seconds{family=\"ipv4\"}"), 1'799'999'000);
  EXPECT_EQ(got.samples.at("tavrel_wl_last_success_timestamp_seconds{family=\"ipv6\"}"), 1'799'990'000);
  EXPECT_EQ(got.samples.at("tavrel_wl_family_standing{family=\"ipv4\",standing=\"granted\"}"), 1);
  EXPECT_EQ(got.samples.at("tavrel_wl_family_standing{family=\"ipv6\",standing=\"failed\"}"), 1);
  EXPECT_EQ(got.samples.at("tavrel_wl_entry_expiry_timestamp_seconds{family=\"ipv4\"}"), 1'800'000'600);
}

// A file the agent cannot write is a fault it keeps, logged once, until a
// write works again.
TEST(Metrics, AFileThatCannotBeWrittenIsAFaultUntilItIs) {
  testing::scratchDir scratch;
  logger log = newLogger(dataDirectory{scratch.dataDir()}, false);
  std::unique_ptr<channel> metrics = metricsChannel(announcedBy::agent);
  config cfg;
  cfg.metrics = scratch.file("absent/tavrel-wl.prom");
  const decision told;
  for (int tick = 0; tick < 3; ++tick) {
    metrics->everyTick(told, state{}, cfg, log, instant{std::chrono::seconds(tick * 61), 0});
  }
  ASSERT_TRUE(metrics->fault());
  EXPECT_NE(metrics->fault()->find("métricas: não gravadas"), std::string::npos) << *metrics->fault();
  EXPECT_NE(metrics->fault()->find("o diretório " + scratch.file("absent") + " não existe"), std::string::npos)
      << *metrics->fault();
  const std::string logged = testing::readText(scratch.dataDir() + "/agent.log");
  EXPECT_EQ(logged.find("métricas"), logged.rfind("métricas"));
  ::mkdir(scratch.file("absent").c_str(), 0700);
  metrics->everyTick(told, state{}, cfg, log, instant{std::chrono::seconds(300), 0});
  EXPECT_FALSE(metrics->fault());
}

}  // namespace
}  // namespace tavrel
