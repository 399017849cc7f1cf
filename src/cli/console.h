// The console conventions shared by all commands: results on standard output,
// usage and failures on standard error, write errors ignored.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tavrel {

// Readies the process's console before anything else is opened: standard
// descriptors that are closed are opened on /dev/null, so that no file the
// program opens later becomes one of them, and SIGPIPE is ignored, so that a
// reader that went away is a write error, which is ignored, not the end.
void prepareConsole();

// Writes text followed by a newline on standard output / standard error.
void printOut(std::string_view text);
void printErr(std::string_view text);

// A span of whole seconds in the program's duration form: 30s, 1m30s, 1h0m0s.
std::string formatDuration(std::chrono::nanoseconds span);

}  // namespace tavrel
