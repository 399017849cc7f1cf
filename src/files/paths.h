// Where the program keeps its files. Every call looks afresh at the environment
// and the effective user id; none creates anything.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>

#include "error.h"

namespace tavrel {

// The names of the files in the data directory.
inline constexpr std::string_view stateFileName = "state.json";
// A state file that could not be read as one, kept beside the state.
inline constexpr std::string_view damagedStateFileName = "state.json.danificado";
inline constexpr std::string_view logFileName = "agent.log";

// Where one process keeps its state and its log, settled once as it starts,
// and how long it waits for a lock that another process holds before it gives
// up: a few seconds for a command, less for the agent, which must stay free to
// see its stop signal.
struct dataDirectory {
  std::string path;
  std::chrono::milliseconds lockPatience{3000};

  std::string statePath() const;
  std::string logPath() const;
};
inline constexpr std::chrono::milliseconds agentLockPatience{300};

// Whose files a process works with: the system's (/etc/tavrel-wl,
// /var/lib/tavrel-wl, the system service, root's rules of safety) or the
// user's own (under $HOME).
enum class scope { user, system };

// The scope of this process: the system's for root, and for the service,
// which runs as its own user and is told so by its unit (TAVREL_WL_SCOPE=system);
// the user's otherwise. Once settled, it stays, whoever the process becomes.
scope workingScope();
bool systemScope();
// Settles the scope as it is now: root's commands do so before they give up root.
void settleScope();

// The list a process works on: the unnamed one (""), or one that --lista
// or TAVREL_WL_LISTA named, each with its own configuration, token, data
// directory and service.
const std::string& listName();
// Chooses the list name for this process; refused, with why and nothing
// chosen, unless it is 1 to 32 of a-z, 0-9, - and _, beginning with a letter
// or a digit, and not "config" (the unnamed list's config.ini).
error chooseList(std::string_view name);
error listNameFault(std::string_view name);

// The command line that runs words on the list this process works on, as a
// hint shows it: "tavrel-wl install", "tavrel-wl --lista casa install".
std::string commandFor(std::string_view words);

// The data directory: TAVREL_WL_DIR when set and not empty (unchanged), else
// /var/lib/tavrel-wl in the system's scope, else $HOME/.local/share/tavrel-wl;
// a named list's is NAME below that.
std::string dataDir();
std::string dataDirOf(std::string_view list);
// /etc/tavrel-wl/config.ini in the system's scope, else
// $HOME/.config/tavrel-wl/config.ini; a named list's is NAME.ini beside it.
std::string configPath();
std::string configPathOf(std::string_view list);
// The system's configuration of a list, whatever this process's scope.
std::string systemConfigPathOf(std::string_view list);
// The directory that holds the configurations: /etc/tavrel-wl, or
// $HOME/.config/tavrel-wl.
std::string configDir();
inline constexpr std::string_view systemDataDir = "/var/lib/tavrel-wl";
inline constexpr std::string_view systemConfigDir = "/etc/tavrel-wl";
inline constexpr std::string_view systemConfigPath = "/etc/tavrel-wl/config.ini";
// The data directory of this process, with a command's lock patience.
dataDirectory commandDataDirectory();

// The default update URL, on the server the program was built for.
std::string defaultUrl();
// That server's host name.
std::string_view defaultHost();

// Joins the elements with "/", dropping empty ones, and cleans the result
// lexically: no "." elements, ".." removes the element before it, no doubled
// or trailing "/".
std::string joinPath(std::initializer_list<std::string_view> elements);

}  // namespace tavrel
