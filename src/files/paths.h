// Where the program keeps its files. Every call looks afresh at the environment
// and the effective user id; none creates anything.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tavrel {

// The data directory: TAVREL_WL_DIR when set and not empty (unchanged), else
// /var/lib/tavrel-wl for root, else $HOME/.local/share/tavrel-wl.
std::string dataDir();
// /etc/tavrel-wl/config.ini for root, else $HOME/.config/tavrel-wl/config.ini.
std::string configPath();
std::string statePath();
std::string logPath();

// The default update URL, on the server the program was built for.
std::string defaultUrl();
// That server's host name.
std::string_view defaultHost();

// Joins the elements with "/", dropping empty ones, and cleans the result
// lexically: no "." elements, ".." removes the element before it, no doubled
// or trailing "/".
std::string joinPath(std::initializer_list<std::string_view> elements);

}  // namespace tavrel
