// Installing the agent as a service: the system's, run as its own user, or
// a user's own; and taking it away again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/os.h"

namespace tavrel {

// For the chosen list: writes the unit (a named list's template, unless the
// package ships it) and its drop-in, makes the service user when the system
// has none, hands it the data directory, makes the configuration readable to
// it where it was root's alone (said receives what was changed so), switches
// renewal on when it is off, and enables and restarts the service. Only root
// may install.
error installSystemd(std::vector<std::string>& said);

// After an upgrade of the program, for every list's installed service:
// rewrites the drop-in, makes the service user, hands it the data directory
// and the configuration as install does (what a 1.1.0 install left as
// root's), and reloads systemd; the units and whether the hosts are
// connected stay as they are. refreshed receives the drop-ins rewritten.
error refreshSystemd(std::vector<std::string>& refreshed, std::vector<std::string>& said);

// Disables the list's service and removes its unit (a named list's: its
// drop-in, and with the last one the template install wrote) and drop-in,
// and the files the agent kept for the user (removed receives them);
// wasInstalled tells whether there was any. The files go even when
// systemctl fails, which is then the error.
error uninstallSystemd(bool& wasInstalled, std::vector<std::string>& removed);

// The unit file that a package installed beside the program at programPath
// (<prefix>/lib/systemd/MANAGER/FILE for <prefix>/bin, MANAGER being "user"
// or "system"); none when there is none.
std::optional<std::string> packagedUnit(const std::string& programPath, std::string_view manager,
                                        std::string_view file);

// The user's own agent, run by the user's manager while they are logged in,
// or always with linger. When the user's manager cannot be reached, fails
// with why and what to do, and writes nothing. Else enables the package's
// user unit when there is one and the data directory is the default, or
// writes a unit of its own (path receives which), switches renewal on when
// it is off, and enables and restarts it through systemctl --user. Root's
// scope is refused: its agent is the system service.
error installUserService(std::string& path);

// Disables the user service and removes a unit of its own, and the files the
// agent kept for the user; what is already gone is no error. Without the
// user's manager, the link that enabled the unit is removed by hand, and an
// agent still running is the error. said receives what was done.
error uninstallUserService(std::vector<std::string>& said);

// The named lists whose service is installed in this process's scope (the
// system's instances, or the user's), in the order of their names.
std::vector<std::string> installedListNames();

// Whether the system service is running (for a user whose own agent is not).
bool systemServiceActive();
// Whether the system's service (tavrel-wl, tavrel-wl@NAME) is running.
bool runningService(const std::string& service);

}  // namespace tavrel
