// Desktop notifications: what the user's own agent shows on their desktop when
// access fails, lapses or comes back, through org.freedesktop.Notifications
// on the session bus.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "update/hook.h"

namespace tavrel {

inline constexpr std::chrono::seconds busPatience{1};

// A notification's text.
struct desktopMessage {
  std::string summary;
  std::string body;
};

// What a notification says of an event: falhou, expirou, and liberado when it
// follows failures (afterFailure); none for the others.
std::optional<desktopMessage> messageFor(const eventFacts& facts, bool afterFailure);

// The session bus of the user this process runs as: DBUS_SESSION_BUS_ADDRESS,
// else $XDG_RUNTIME_DIR/bus when it is there. None for root, whose system
// service has no desktop.
std::optional<std::string> sessionBus();

// Sends one notification on bus, waiting for its answer at most busPatience.
// libsystemd is opened on first use, so that nothing else pays for it. Fails
// with why it could not be shown: no library, no bus, nobody serving
// notifications on it.
error notifyDesktop(const std::string& bus, const desktopMessage& message);

}  // namespace tavrel
