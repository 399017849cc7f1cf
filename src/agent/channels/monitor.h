// A dead man's switch: a monitor (healthchecks-style) that the program pings
// after every push, so that it learns of a host that went dark through the
// silence that follows. Its URL is a secret of its own: it is never logged.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "agent/channels/channel.h"

namespace tavrel {

inline constexpr std::chrono::seconds monitorTimeLimit{10};

// Where the monitor is pinged: url after a push that got through; else url
// with "/fail" added to its path, before any query string or fragment.
std::string monitorTarget(std::string_view url, bool gotThrough);

// One GET of url, with the program's User-Agent, no Authorization, no proxy
// and no redirect followed, within limit. Fails, without naming the URL, when
// no answer came or it was not a 2xx status ("HTTP 404").
error pingMonitor(const std::string& url, std::chrono::milliseconds limit);

// The monitor as a channel: told of every push, never of a lapse. A failure
// is logged once per change ("monitor: falhou (…)", then "monitor: ok" when it
// works again); a command, which has no memory, logs only a failure.
std::unique_ptr<channel> monitorChannel(announcedBy who, std::chrono::milliseconds limit = monitorTimeLimit);

}  // namespace tavrel
