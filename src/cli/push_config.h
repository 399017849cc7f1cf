// The configuration of a command that pushes (connect, once).
#pragma once

#include "files/config.h"

namespace tavrel {

// Loads it into cfg. False, with the reason printed on standard error, when it
// cannot be used; a warning is printed when other users can read the token.
bool loadPushConfig(config& cfg);

}  // namespace tavrel
