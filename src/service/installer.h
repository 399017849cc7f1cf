// Installing the agent as a service: the system's, run as its own user, or
// a user's own; and taking it away again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "files/os.h"

namespace tavrel {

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

// Disables the service and removes the unit and its drop-in; wasInstalled
// tells whether there was any. The files go even when systemctl fails,
// which is then the error.
error uninstallSystemd(bool& wasInstalled);

// The unit that a package installed beside the program at programPath
// (<prefix>/lib/systemd/user/tavrel-wl.service for <prefix>/bin); none when
// there is none.
std::optional<std::string> packagedUserUnit(const std::string& programPath);

// The user's own agent, run by the user's manager while they are logged in,
// or always with linger. When the user's manager cannot be reached, fails
// with why and what to do, and writes nothing. Else enables the package's
// user unit when there is one and the data directory is the default, or
// writes a unit of its own (path receives which), switches renewal on when
// it is off, and enables and restarts it through systemctl --user. Root's
// scope is refused: its agent is the system service.
error installUserService(std::string& path);

// Disables the user service and removes a unit of its own; what is already
// gone is no error. Without the user's manager, the link that enabled the
// unit is removed by hand, and an agent still running is the error. said
// receives what was done.
error uninstallUserService(std::string& said);

// Whether the system service is running (for a user whose own agent is not).
bool systemServiceActive();

}  // namespace tavrel
