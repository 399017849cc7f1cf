// The systemd service that runs the agent: its unit text, install and uninstall.
#pragma once

#include <optional>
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

// The drop-in: the service user and the system's scope, readiness and a
// watchdog through systemd's notifications, no capabilities, the address
// families and system calls the agent uses (none privileged), and the
// kernel, devices and other users' processes out of its reach. For the
// default data directory, systemd makes it and hands it to the service user
// (StateDirectory=).
// A token kept as an encrypted credential (token_file = credencial:NAME) is
// loaded by systemd for the service (LoadCredentialEncrypted=).
std::string dropInText(bool defaultDataDir, const std::optional<std::string>& credential = std::nullopt);

// The data directory a unit's text names (its TAVREL_WL_DIR); none when it names none.
std::optional<std::string> unitDataDir(std::string_view unit);

// The line that makes the service user, as systemd-sysusers reads it; the
// package ships it in sysusers.d.
std::string_view sysusersLine();

// Writes the unit and its drop-in, makes the service user when the system
// has none, hands it the data directory, makes the configuration readable to
// it where it was root's alone (said receives what was changed so), switches
// renewal on when it is off, and enables and restarts the service. Only root
// may install.
error installSystemd(std::vector<std::string>& said);

// After an upgrade of the program: rewrites the drop-in of an installed
// service, makes the service user, hands it the data directory and the
// configuration as install does (what a 1.1.0 install left as root's), and
// reloads systemd; the unit and whether the host is connected stay as they
// are. installed tells whether there was a service to refresh.
error refreshSystemd(bool& installed, std::vector<std::string>& said);

// Disables the service and removes the unit and its drop-in; systemctl's
// outcome is ignored.
error uninstallSystemd();

// The user's own service: a unit in the user's systemd directory
// ($XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user), run by the
// user's manager while they are logged in, or always with linger.
std::string userUnitPath();
// The user unit; without a data directory, the unit of every user's default
// (the package ships that one in /usr/lib/systemd/user).
std::string userUnitText(std::string_view programPath, std::optional<std::string_view> dataDirectory);

// The unit that a package installed beside the program at programPath
// (<prefix>/lib/systemd/user/tavrel-wl.service for <prefix>/bin); none when
// there is none.
std::optional<std::string> packagedUserUnit(const std::string& programPath);

// The user's own agent. When the user's manager cannot be reached, fails
// with why and what to do, and writes nothing. Else enables the package's
// user unit when there is one and the data directory is the default, or
// writes a unit of its own (path receives which), switches renewal on when
// it is off, and enables and restarts it through systemctl --user. Root's
// scope is refused: its agent is the system service.
error installUserService(std::string& path);

// Disables the user service and removes a unit of its own; what is already
// gone is no error.
error uninstallUserService();

// Whether the system service is running (for a user whose own agent is not).
bool systemServiceActive();

}  // namespace tavrel
