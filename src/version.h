#pragma once

#include <string_view>

namespace tavrel {

// The program's version: printed by `version`, sent in the User-Agent, stored
// in the state file and shown by `status`.
inline constexpr std::string_view programVersion = "1.1.0";

}  // namespace tavrel
