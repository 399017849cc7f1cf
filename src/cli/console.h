// The console conventions shared by all commands: results on standard output,
// usage and failures on standard error; a command whose output could not be
// written fails.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tavrel {

// Readies the process's console before anything else is opened: standard
// descriptors that are closed are opened on /dev/null, so that no file the
// program opens later becomes one of them, and SIGPIPE is ignored, so that a
// reader that went away is a write error, not the end of the command before
// it has done its work.
void prepareConsole();

// The status a command ends with: status, or 1 when a write to standard
// output or error failed, which is said on standard error ("falha ao
// escrever a saída: <cause>") where it can be.
int endOfCommand(int status);

// Writes text followed by a newline on standard output / standard error.
void printOut(std::string_view text);
void printErr(std::string_view text);

// A span of whole seconds in the program's duration form: 30s, 1m30s, 1h0m0s.
std::string formatDuration(std::chrono::nanoseconds span);

}  // namespace tavrel
