#include "agent/channels/metrics.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// The whole text for a partial access: IPv4 refused while IPv6 holds; every
// one-hot series names all its states, and no label carries an address.
TEST(Metrics, TheTextShowsTheVerdictInPrometheusFormat) {
  metricsFacts facts;
  facts.is.overall = access::partial;
  facts.is.v4.where = standing::failed;
  facts.is.v4.address = "203.0.113.7";
  facts.is.v6.where = standing::granted;
  facts.is.v6.address = "2001:db8::1";
  facts.is.v6.expiresAt = 1'800'000'600;
  facts.is.v6.holds = true;
  facts.is.failedPushes = 2;
  facts.connected = true;
  facts.agentUp = true;
  facts.lastPushAt = 1'800'000'000;
  facts.v4SucceededAt = 1'799'999'000;
  facts.v6SucceededAt = 1'800'000'000;
  facts.pushes[{"ipv4", "refused"}] = 2;
  facts.pushes[{"ipv6", "ok"}] = 2;
  facts.lastPushSeconds = 0.125;
  EXPECT_EQ(metricsText(facts),
            "# HELP tavrel_wl_agent_up Whether an agent runs and keeps this file (0 once it stopped).\n"
            "# TYPE tavrel_wl_agent_up gauge\n"
            "tavrel_wl_agent_up 1\n"
            "# HELP tavrel_wl_connected Whether renewal is switched on (tavrel-wl connect).\n"
            "# TYPE tavrel_wl_connected gauge\n"
            "tavrel_wl_connected 1\n"
            "# HELP tavrel_wl_access The access as a whole: 1 for the state it is in.\n"
            "# TYPE tavrel_wl_access gauge\n"
            "tavrel_wl_access{state=\"whole\"} 0\n"
            "tavrel_wl_access{state=\"partial\"} 1\n"
            "tavrel_wl_access{state=\"none\"} 0\n"
            "tavrel_wl_access{state=\"config_broken\"} 0\n"
            "tavrel_wl_access{state=\"disconnected\"} 0\n"
            "# HELP tavrel_wl_family_standing Each address family's standing: 1 for the one it is in.\n"
            "# TYPE tavrel_wl_family_standing gauge\n"
            "tavrel_wl_family_standing{family=\"ipv4\",standing=\"granted\"} 0\n"
            "tavrel_wl_family_standing{family=\"ipv4\",standing=\"failed\"} 1\n"
            "tavrel_wl_family_standing{family=\"ipv4\",standing=\"not_applicable\"} 0\n"
            "tavrel_wl_family_standing{family=\"ipv4\",standing=\"left_out\"} 0\n"
            "tavrel_wl_family_standing{family=\"ipv4\",standing=\"unknown\"} 0\n"
            "tavrel_wl_family_standing{family=\"ipv6\",standing=\"granted\"} 1\n"
            "tavrel_wl_family_standing{family=\"ipv6\",standing=\"failed\"} 0\n"
            "tavrel_wl_family_standing{family=\"ipv6\",standing=\"not_applicable\"} 0\n"
            "tavrel_wl_family_standing{family=\"ipv6\",standing=\"left_out\"} 0\n"
            "tavrel_wl_family_standing{family=\"ipv6\",standing=\"unknown\"} 0\n"
            "# HELP tavrel_wl_entry_expiry_timestamp_seconds When the entry the server holds for the family "
            "lapses, on this host's clock; 0 for none held.\n"
            "# TYPE tavrel_wl_entry_expiry_timestamp_seconds gauge\n"
            "tavrel_wl_entry_expiry_timestamp_seconds{family=\"ipv4\"} 0\n"
            "tavrel_wl_entry_expiry_timestamp_seconds{family=\"ipv6\"} 1800000600\n"
            "# HELP tavrel_wl_last_push_timestamp_seconds When the last push was made; 0 for none.\n"
            "# TYPE tavrel_wl_last_push_timestamp_seconds gauge\n"
            "tavrel_wl_last_push_timestamp_seconds 1800000000\n"
            "# HELP tavrel_wl_last_success_timestamp_seconds When the family last got through; 0 for never on "
            "record.\n"
            "# TYPE tavrel_wl_last_success_timestamp_seconds gauge\n"
            "tavrel_wl_last_success_timestamp_seconds{family=\"ipv4\"} 1799999000\n"
            "tavrel_wl_last_success_timestamp_seconds{family=\"ipv6\"} 1800000000\n"
            "# HELP tavrel_wl_failed_pushes Pushes in a row in which a family that applies failed.\n"
            "# TYPE tavrel_wl_failed_pushes gauge\n"
            "tavrel_wl_failed_pushes 2\n"
            "# HELP tavrel_wl_pushes_total Pushes by family and result since the writer of this file started.\n"
            "# TYPE tavrel_wl_pushes_total counter\n"
            "tavrel_wl_pushes_total{family=\"ipv4\",result=\"refused\"} 2\n"
            "tavrel_wl_pushes_total{family=\"ipv6\",result=\"ok\"} 2\n"
            "# HELP tavrel_wl_last_push_duration_seconds How long the last push took.\n"
            "# TYPE tavrel_wl_last_push_duration_seconds gauge\n"
            "tavrel_wl_last_push_duration_seconds 0.125\n"
            "# HELP tavrel_wl_info The program's version.\n"
            "# TYPE tavrel_wl_info gauge\n"
            "tavrel_wl_info{version=\"1.1.0\"} 1\n");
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

}  // namespace
}  // namespace tavrel
