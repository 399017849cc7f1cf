// Desktop notifications: what the user's own agent shows on their desktop when
// access fails, lapses or comes back, through org.freedesktop.Notifications
// on the session bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/channels/channel.h"
#include "error.h"

namespace tavrel {

// A notification and everything it needs, from loading libsystemd to the
// server's answer, has this long; then it is abandoned.
inline constexpr std::chrono::seconds busPatience{1};

// A notification's text.
struct desktopMessage {
  std::string summary;
  std::string body;
  std::string icon;
};

// What a notification says of an announcement's event, with what mends it:
// falhou, expirou, and liberado when it follows a failure or a lapse; none
// for the others.
std::optional<desktopMessage> messageFor(const announcement& what);

// The session bus of the user this process runs as: DBUS_SESSION_BUS_ADDRESS,
// else $XDG_RUNTIME_DIR/bus when it is there. None in the system's scope,
// whose service has no desktop.
std::optional<std::string> sessionBus();

// Sends one notification on bus in place of the notification replaces (0 for
// none), and gives the id the server gave it. libsystemd is opened here, and
// a bus that never answers is waited on: the channel calls it in a child
// that is killed at busPatience. Fails with why it could not be shown: no
// library, no bus, nobody serving notifications on it.
error notifyDesktop(const std::string& bus, const desktopMessage& message, std::uint32_t replaces, std::uint32_t& id);

// The desktop as a channel: told by the agent only, when notifications are
// on and the event has a message. Each notification replaces the one before.
// One that cannot be shown is logged once ("notificações: não mostradas
// (…)"), and again only after one could be shown.
std::unique_ptr<channel> desktopChannel();

}  // namespace tavrel
