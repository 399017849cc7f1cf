// The console conventions shared by all commands: results on standard output,
// usage and failures on standard error, write errors ignored.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tavrel {

// Writes text followed by a newline on standard output / standard error.
void printOut(std::string_view text);
void printErr(std::string_view text);

// A span of whole seconds in the program's duration form: 30s, 1m30s, 1h0m0s.
std::string formatDuration(std::chrono::nanoseconds span);

}  // namespace tavrel
