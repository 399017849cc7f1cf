// The configuration file config.ini: url, token and period_seconds, as
// "key = value" lines. The program only reads it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "files/os.h"

namespace tavrel {

struct config {
  std::string url;
  std::string token;
  std::chrono::nanoseconds period;
  error err;  // when present, the other fields are not to be used
};

inline constexpr std::chrono::seconds defaultPeriod{300};
inline constexpr std::chrono::seconds minimumPeriod{30};
// Lines longer than this end the reading.
inline constexpr std::size_t maxConfigLine = 65535;

// Applies the lines of a configuration text over the defaults. Never fails; the
// token is not checked here.
config parseConfig(std::string_view text);

// Reads the file at configPath(). Errors: "abrindo <path>: <open failure>" with
// the defaults, or "config.ini: token vazio" with what was read.
config loadConfig();
// The same for the file at path.
config loadConfigFrom(const std::string& path);

}  // namespace tavrel
