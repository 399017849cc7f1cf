// A monitor of the user's (Healthchecks, Uptime Kuma, or any URL) that the
// program pings, so that it hears of a host that lost its access, and, by the
// silence that follows, of one that went dark. It is told of every renewal,
// alerted only when access is at risk, and its answer is read the way the
// service means it. Its URL is a secret of its own: it is never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/channels/channel.h"
#include "error.h"

namespace tavrel {

inline constexpr std::chrono::seconds monitorTimeLimit{10};
// A monitor's answer is read this far, then the connection is closed.
inline constexpr std::size_t maxMonitorAnswer = 64 * 1024;
// The text a monitor gets, before any encoding.
inline constexpr std::size_t maxMonitorText = 500;

enum class monitorKind {
  healthchecks,  // the host hc-ping.com, or /ping/<uuid> or /ping/<ping key>/<slug> on any host
  uptimeKuma,    // /api/push/<token>
  generic        // any other URL
};
monitorKind monitorKindOf(std::string_view url);
// "Healthchecks", "Uptime Kuma", "genérico".
std::string_view monitorKindName(monitorKind kind);

// What the monitor is told, at most maxMonitorText bytes: the event, each
// family's result and expiry or cause, and the next attempt; never the
// token, and (serverUrl) no part of the server's URL.
std::string monitorText(const announcement& what, std::string_view serverUrl);

// One ping: its method, URL and body.
struct monitorPing {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::string body;
};
// The ping for signal to a monitor at url of kind, with text; none when
// the kind gets nothing for it (a blip, for the generic kind).
// pushMilliseconds is how long the push took; none without a push.
std::optional<monitorPing> pingFor(monitorKind kind, std::string_view url, monitorSignal signal,
                                   const std::string& text, std::optional<std::int64_t> pushMilliseconds);

// Whether the answer counts: nothing when it does, else why, as the log says
// it after "monitor: " ("o Healthchecks não conhece esta URL (…)").
error judgeAnswer(monitorKind kind, long status, std::string_view body);

// Sends ping within limit, reading at most maxMonitorAnswer bytes of the
// answer, and judges it. Fails, without naming the URL, when no answer came
// or it did not count.
error sendPing(const monitorPing& ping, monitorKind kind, std::chrono::milliseconds limit);

// The monitor as a channel. A failure is logged once per change, and
// "monitor: ok" when it works again; a command, which has no memory, logs
// only a failure.
std::unique_ptr<channel> monitorChannel(announcedBy who, std::chrono::milliseconds limit = monitorTimeLimit);

}  // namespace tavrel
