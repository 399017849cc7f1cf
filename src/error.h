// How every part of the program reports a failure: the failure's message, as
// the user is to read it, absent on success. A function that also gives a
// value fills it through a reference and returns the error beside it.
#pragma once

#include <optional>
#include <string>

namespace tavrel {

using error = std::optional<std::string>;

}  // namespace tavrel
