#include "files/local_time.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <limits>

namespace tavrel {
namespace {

class LocalTime : public ::testing::Test {
 protected:
  void zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_ =
      std::getenv("TZ") != nullptr ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

// Instants beyond the years the C library can hold still have their own date
// in RFC 3339 (the log's timestamps); for people, a date more than a century
// away is no date at all. One outside the present local year shows its year,
// so that it never reads as a recent one.
TEST_F(LocalTime, ShowsTheRealDateNearAndFarFromToday) {
  constexpr std::int64_t latest = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t earliest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t now = 1741356429;  // 2025-03-07 14:07:09 UTC
  const struct {
    const char* tz;
    std::int64_t at, now;
    std::string dayMonth, rfc3339;
  } cases[] = {
      {"UTC0", 0, now, "01/01/1970 00:00:00", "1970-01-01T00:00:00Z"},
      {"UTC0", 1741356429, now, "07/03 14:07:09", "2025-03-07T14:07:09Z"},
      {"<-03>3", 1741356429, now, "07/03 11:07:09", "2025-03-07T11:07:09-03:00"},
      {"UTC0", latest, now, "data inválida", "292277026596-12-04T15:30:07Z"},
      {"<-03>3", latest, now, "data inválida", "292277026596-12-04T12:30:07-03:00"},
      {"UTC0", earliest, now, "data inválida", "-292277022657-01-27T08:29:52Z"},
      {"UTC0", now + 99LL * 365 * 86400, now, "12/02/2124 14:07:09", "2124-02-12T14:07:09Z"},
      {"UTC0", now - 101LL * 366 * 86400, now, "data inválida", "1923-12-22T14:07:09Z"},
      // The year is the local one: at 01:00 UTC on New Year's Day it is still
      // the old year three hours west of UTC.
      {"<-03>3", 1767223800, 1767229200, "31/12 20:30:00", "2025-12-31T20:30:00-03:00"},
      {"UTC0", 1767223800, 1767229200, "31/12/2025 23:30:00", "2025-12-31T23:30:00Z"},
  };
  for (const auto& c : cases) {
    zone(c.tz);
    EXPECT_EQ(dayMonthTimeLocal(c.at, c.now), c.dayMonth) << c.tz << " " << c.at;
    EXPECT_EQ(rfc3339Local(c.at), c.rfc3339) << c.tz << " " << c.at;
  }
}

}  // namespace
}  // namespace tavrel
