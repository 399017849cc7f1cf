// The systemd service that runs the agent: its unit text, install and uninstall.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "files/os.h"

namespace tavrel {

inline constexpr std::string_view unitPath = "/etc/systemd/system/tavrel-wl.service";
// Beside the unit, which stays as it is: how systemd confines and watches the agent.
inline constexpr std::string_view dropInDir = "/etc/systemd/system/tavrel-wl.service.d";
inline constexpr std::string_view dropInPath = "/etc/systemd/system/tavrel-wl.service.d/10-hardening.conf";

// value as one word of a unit file setting: unchanged when it holds nothing
// systemd would split or expand, else in double quotes with \, " escaped and
// % doubled (and $ doubled on the command line, where it expands variables).
std::string systemdWord(std::string_view value, bool commandLine);

// The unit file for the program at programPath with its data in dataDirectory.
std::string unitText(std::string_view programPath, std::string_view dataDirectory);

// The drop-in: readiness and a watchdog through systemd's notifications, no
// capabilities, the address families and system calls the agent uses, and the
// kernel, devices and other users' processes out of its reach.
std::string dropInText();

// Writes the unit and its drop-in, switches renewal on when it is off, and
// enables and restarts the service. Only root may install.
error installSystemd();

// After an upgrade of the program: rewrites the drop-in of an installed
// service and reloads systemd; the unit and the state stay as they are.
// installed tells whether there was a service to refresh.
error refreshSystemd(bool& installed);

// Disables the service and removes the unit and its drop-in; systemctl's
// outcome is ignored.
error uninstallSystemd();

// The user's own service: a unit in the user's systemd directory
// ($XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user), run by the
// user's manager while they are logged in, or always with linger.
std::string userUnitPath();
std::string userUnitText(std::string_view programPath, std::string_view dataDirectory);

// Writes the user unit (path receives where), switches renewal on when it is
// off, and enables and restarts it through systemctl --user. Root is refused:
// root's agent is the system service.
error installUserService(std::string& path);

// Disables the user service and removes its unit; what is already gone is no error.
error uninstallUserService();

}  // namespace tavrel
