// Points in time as the program shows them, in the process's local time zone.
#pragma once

#include <cstdint>
#include <string>

namespace tavrel {

// The wall clock in nanoseconds since the Unix epoch.
std::int64_t wallClockNanoseconds();
// The wall clock in whole Unix seconds, the fraction dropped.
std::int64_t unixNow();
// nanoseconds since the epoch as whole seconds, rounded down (also before 1970).
std::int64_t wholeSeconds(std::int64_t nanoseconds);

// RFC 3339 to the second: 2025-03-07T14:07:00-03:00, or ...Z at a zero offset.
std::string rfc3339Local(std::int64_t unixSeconds);

// The hour and minute alone: 14:05.
std::string hourMinuteLocal(std::int64_t unixSeconds);

// The time of day alone: 14:05:09.
std::string timeOfDayLocal(std::int64_t unixSeconds);

// Day, month and time of day: 07/03 14:05:09, for an instant in the same
// local year as now; any other instant shows its year too, 07/03/2031
// 14:05:09, so that a far date never reads as a recent one; a date more
// than a century from now, before or after, is "data inválida".
std::string dayMonthTimeLocal(std::int64_t unixSeconds, std::int64_t now);

}  // namespace tavrel
