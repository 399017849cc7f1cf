// The status report, as text for people or as one JSON line for scripts:
// the verdict on the host's access, rendered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "files/state_file.h"

namespace tavrel {

// The command that starts an agent for the caller: "tavrel-wl install" for
// root, "tavrel-wl install --user" for anyone else (with the list's name).
std::string installCommandFor(bool root);

// The report for record at now, with configFile as the configuration's path.
// A stopped agent's line names the command that starts one: root's service
// for root, the user's own service for another user, unless the system's
// service runs (systemServiceRuns), which that user is pointed at instead.
std::string statusText(const state& record, std::int64_t nowNanoseconds, std::string_view configFile,
                       bool root = true, bool systemServiceRuns = false);

// What an ordinary user is told of the system's service that runs.
inline constexpr std::string_view systemServiceRunning = "o serviço do sistema está ativo (veja: sudo tavrel-wl status)";
std::string statusJson(const state& record, std::int64_t nowNanoseconds);

}  // namespace tavrel
