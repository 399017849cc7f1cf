/*
 * Turns Unix seconds into local calendar fields and prints those as text. The formatters get their
 * fields from localParts, which asks the C library first and works the date out itself when the
 * library cannot hold the year. The clock readers share floorDiv with that fallback, so instants
 * before 1970 round down in both.
 */
#include "files/local_time.h"

#include <cstdio>
#include <ctime>
#include <time.h>

namespace tavrel {

namespace {

// A point in time as the calendar shows it in the local time zone.
struct calendarParts {
  // 64 bits wide, because the fallback in localParts reaches years that an int cannot hold.
  std::int64_t year;
  int month, day, hour, minute, second;
  long offset;  // seconds east of UTC
};

// Integer division cuts towards zero, so one is taken off when a remainder is left and the signs
// differ: -1 by 86400 gives 0 with remainder -1, hence -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a % b < 0) != (b < 0)); }

// The proleptic Gregorian date of a day counted from 1970-01-01, for any day a
// signed 64-bit count of seconds can reach (Howard Hinnant's civil_from_days).
void civilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day) {
  // Moves day zero to 1 March of year 0, which puts the leap day at the end of the counted year.
  // Day 0 becomes 719468: era 4, day of era 135080, year of era 369, day of year 306, and so 1
  // January 1970.
  days += 719468;
  const std::int64_t era = floorDiv(days, 146097);
  const std::int64_t dayOfEra = days - era * 146097;
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  // January and February close the counted year that began the March before, so they take one
  // more.
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

// localtime_r need not look at TZ by itself, which is why tzset goes first.
calendarParts localParts(std::int64_t unixSeconds) {
  ::tzset();
  std::tm parts{};
  const std::time_t at = static_cast<std::time_t>(unixSeconds);
  if (::localtime_r(&at, &parts) != nullptr) {
    return {parts.tm_year + std::int64_t{1900}, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
            parts.tm_min,  parts.tm_sec,         parts.tm_gmtoff};
  }
  // Beyond the years the C library can hold: the calendar worked out here,
  // at the zone's offset of today.
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  const long offset = ::localtime_r(&now, &today) != nullptr ? today.tm_gmtoff : 0;
  std::int64_t local = unixSeconds;
  if (__builtin_add_overflow(unixSeconds, offset, &local)) local = unixSeconds;
  const std::int64_t days = floorDiv(local, 86400);
  // The remainder is negative before 1970: -1 becomes 86399, which is 23:59:59 of the day -1 that
  // floorDiv gives.
  const std::int64_t secondOfDay = (local % 86400 + 86400) % 86400;
  calendarParts calendar{};
  civilFromDays(days, calendar.year, calendar.month, calendar.day);
  calendar.hour = static_cast<int>(secondOfDay / 3600);
  calendar.minute = static_cast<int>(secondOfDay / 60 % 60);
  calendar.second = static_cast<int>(secondOfDay % 60);
  calendar.offset = offset;
  return calendar;
}

}  // namespace

std::int64_t wallClockNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t wholeSeconds(std::int64_t nanoseconds) { return floorDiv(nanoseconds, 1'000'000'000); }

std::int64_t unixNow() { return wholeSeconds(wallClockNanoseconds()); }

std::string rfc3339Local(std::int64_t unixSeconds) {
  const calendarParts t = localParts(unixSeconds);
  char text[96];
  // length is where the zone is appended below.
  int length = std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(t.year),
                             t.month, t.day, t.hour, t.minute, t.second);
  if (t.offset == 0) {
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "Z");
  } else {
    // The sign is printed apart from the number: -1800 gives 30 minutes and "-00:30", where a
    // signed hour of 0 would lose the minus.
    const long minutes = (t.offset < 0 ? -t.offset : t.offset) / 60;
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%c%02ld:%02ld",
                  t.offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return text;
}

std::string hourMinuteLocal(std::int64_t unixSeconds) {
  const calendarParts t = localParts(unixSeconds);
  char text[24];
  std::snprintf(text, sizeof text, "%02d:%02d", t.hour, t.minute);
  return text;
}

std::string timeOfDayLocal(std::int64_t unixSeconds) {
  const calendarParts t = localParts(unixSeconds);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  return text;
}

std::string dayMonthTimeLocal(std::int64_t unixSeconds, std::int64_t now) {
  // A damaged or hostile file may hold any number: no date a century away is real.
  constexpr std::int64_t century = 100LL * 366 * 24 * 3600;
  std::int64_t apart;
  // Subtracting can overflow for extreme values, which counts as too far apart. The limit is 36600
  // days, a little over a hundred calendar years.
  if (__builtin_sub_overflow(unixSeconds, now, &apart) || apart > century || apart < -century) return "data inválida";
  const calendarParts t = localParts(unixSeconds);
  char text[64];
  // Both years are local ones, so two instants an hour apart across New Year still differ here and
  // the year is shown.
  if (t.year == localParts(now).year) {
    std::snprintf(text, sizeof text, "%02d/%02d %02d:%02d:%02d", t.day, t.month, t.hour, t.minute, t.second);
  } else {
    std::snprintf(text, sizeof text, "%02d/%02d/%lld %02d:%02d:%02d", t.day, t.month, static_cast<long long>(t.year),
                  t.hour, t.minute, t.second);
  }
  return text;
}

}  // namespace tavrel
