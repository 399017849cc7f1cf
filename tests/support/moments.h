// The present the tests of records judge them at, fixed so that expected
// texts name fixed times, and a second on the nanosecond clocks.
#pragma once

#include <cstdint>

namespace tavrel::testing {

inline constexpr std::int64_t now = 1'741'367'220;  // 2025-03-07 17:07:00 UTC
inline constexpr std::int64_t second = 1'000'000'000;

}  // namespace tavrel::testing
