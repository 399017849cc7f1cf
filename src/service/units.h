// The systemd units that run the agent: the system service's unit and its
// drop-in, the user's unit, and the service user's sysusers line. Texts
// only; the installer writes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// The service that runs a list's agent: tavrel-wl for the unnamed list, and
// tavrel-wl@NAME, an instance of the template tavrel-wl@.service, for a named one.
std::string serviceOf(std::string_view list);

inline constexpr std::string_view unitPath = "/etc/systemd/system/tavrel-wl.service";
// Beside the unit, which stays as it is: how systemd confines and watches the agent.
inline constexpr std::string_view dropInDir = "/etc/systemd/system/tavrel-wl.service.d";
inline constexpr std::string_view dropInPath = "/etc/systemd/system/tavrel-wl.service.d/10-hardening.conf";
// The named lists' template, where install writes it when no package ships one.
inline constexpr std::string_view templatePath = "/etc/systemd/system/tavrel-wl@.service";
// A list's drop-in: the unnamed service's, or its instance's
// (/etc/systemd/system/tavrel-wl@NAME.service.d/10-hardening.conf).
std::string dropInDirOf(std::string_view list);
// What tells that a list's system service is installed: the unnamed list's
// unit, a named list's drop-in.
std::string systemUnitOf(std::string_view list);
std::string dropInPathOf(std::string_view list);

// value as one word of a unit file setting: unchanged when it holds nothing
// systemd would split or expand, else in double quotes with \, " escaped and
// % doubled (and $ doubled on the command line, where it expands variables).
std::string systemdWord(std::string_view value, bool commandLine);

// The unit file for the program at programPath with its data in dataDirectory.
std::string unitText(std::string_view programPath, std::string_view dataDirectory);
// The named lists' template: the instance's name is the list's
// (TAVREL_WL_LISTA=%i); its drop-in says the rest. shipped: the package's
// copy, else the one install writes.
std::string templateUnitText(std::string_view programPath, bool shipped);

// The drop-in: the service user and the system's scope, readiness and a
// watchdog through systemd's notifications, no capabilities, the address
// families and system calls the agent uses (none privileged), and the
// kernel, devices and other users' processes out of its reach. For the
// default data directory, systemd makes it and hands it to the service user
// (StateDirectory=).
// What the system's configuration asks of the service beyond its own files:
// a token kept as an encrypted credential (token_file = credencial:NAME),
// which systemd loads for it (LoadCredentialEncrypted=), and the directories
// of the files its channels keep (a metrics file), which it may write in
// (ReadWritePaths=).
// A named list's drop-in also names the list's data directory when
// TAVREL_WL_DIR moved it (dataRoot: that variable's value).
struct serviceNeeds {
  std::string list;
  std::optional<std::string> dataRoot;
  std::optional<std::string> credential;
  std::vector<std::string> writableDirs;
};
std::string dropInText(bool defaultDataDir, const serviceNeeds& needs = {});

// The data directory a unit's text names (its TAVREL_WL_DIR); none when it names none.
std::optional<std::string> unitDataDir(std::string_view unit);
// The credential a drop-in's text loads (LoadCredentialEncrypted=NAME:…); none when it loads none.
std::optional<std::string> unitCredential(std::string_view dropIn);
// A unit file's text, up to 64 KiB; empty when it cannot be read.
std::string readUnit(const std::string& path);

// The line that makes the service user, as systemd-sysusers reads it; the
// package ships it in sysusers.d.
std::string_view sysusersLine();
// The package's sysusers.d file: the line, said what it is for.
std::string sysusersText();

// Where the user's own unit of a list goes: the user's systemd directory
// ($XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user).
std::string userUnitPath(std::string_view list = {});
// The user unit; without a data directory, the unit of every user's default
// (the package ships that one in /usr/lib/systemd/user). A named list's sets
// TAVREL_WL_LISTA; the package's template names it "%i". dataDirectory is
// what the unit sets as TAVREL_WL_DIR: for a named list, the list's parent.
std::string userUnitText(std::string_view programPath, std::optional<std::string_view> dataDirectory,
                         std::string_view list = {});

}  // namespace tavrel
