// The systemd service that runs the agent: its unit text, install and uninstall.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "files/os.h"

namespace tavrel {

inline constexpr std::string_view unitPath = "/etc/systemd/system/tavrel-wl.service";

// value as one word of a unit file setting: unchanged when it holds nothing
// systemd would split or expand, else in double quotes with \, " escaped and
// % doubled (and $ doubled on the command line, where it expands variables).
std::string systemdWord(std::string_view value, bool commandLine);

// The unit file for the program at programPath with its data in dataDirectory.
std::string unitText(std::string_view programPath, std::string_view dataDirectory);

// Runs program with args, waiting for it, and returns its failure as
// "exit status N", "signal: killed" or the reason it could not start.
// When output is given, standard output and error are collected there.
error runProgram(const std::string& program, const std::vector<std::string>& args, std::string* output);

// Writes the unit, switches renewal on when it is off, and enables and
// restarts the service. Only root may install.
error installSystemd();

// Disables the service and removes the unit; systemctl's outcome is ignored.
error uninstallSystemd();

}  // namespace tavrel
