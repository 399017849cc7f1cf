#include "files/local_time.h"

#include <cstdio>
#include <ctime>
#include <time.h>

namespace tavrel {

namespace {

std::tm localParts(std::int64_t unixSeconds) {
  const std::time_t at = static_cast<std::time_t>(unixSeconds);
  std::tm parts{};
  ::tzset();
  ::localtime_r(&at, &parts);
  return parts;
}

}  // namespace

std::int64_t wallClockNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t unixNow() {
  // Whole seconds round down, also before 1970.
  constexpr std::int64_t perSecond = 1'000'000'000;
  const std::int64_t now = wallClockNanoseconds();
  return now / perSecond - (now % perSecond < 0 ? 1 : 0);
}

std::string rfc3339Local(std::int64_t unixSeconds) {
  const std::tm t = localParts(unixSeconds);
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900,
                             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  const long offset = t.tm_gmtoff;
  if (offset == 0) {
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "Z");
  } else {
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%c%02ld:%02ld",
                  offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return text;
}

std::string timeOfDayLocal(std::int64_t unixSeconds) {
  const std::tm t = localParts(unixSeconds);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

std::string dayMonthTimeLocal(std::int64_t unixSeconds) {
  const std::tm t = localParts(unixSeconds);
  char text[48];
  std::snprintf(text, sizeof text, "%02d/%02d %02d:%02d:%02d", t.tm_mday, t.tm_mon + 1, t.tm_hour,
                t.tm_min, t.tm_sec);
  return text;
}

}  // namespace tavrel
