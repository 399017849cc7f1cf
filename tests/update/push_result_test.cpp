#include "update/push_result.h"

#include <gtest/gtest.h>
#include <limits>

namespace tavrel {
namespace {

TEST(MinutesLeft, CountsAPartOfAMinuteAsAWholeOne) {
  constexpr std::int64_t now = 1'700'000'000;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const struct {
    bool ok;
    std::int64_t expiresAt, now, minutes;
  } cases[] = {
      {true, now + 90, now, 2},   {true, now + 60, now, 1},  {true, now + 61, now, 2},
      {true, now + 1, now, 1},    {true, now, now, 0},       {true, now - 1, now, 0},
      {false, now + 600, now, 0}, {true, max, -10, 100LL * 366 * 24 * 60},  // a century at most, never overflowing
      {true, now + 200LL * 366 * 86400, now, 100LL * 366 * 24 * 60},
      {true, std::numeric_limits<std::int64_t>::min(), 10, 0},
  };
  for (const auto& c : cases) {
    pushResult result;
    result.OK = c.ok;
    result.ExpiresAt = c.expiresAt;
    EXPECT_EQ(minutesLeft(result, c.now), c.minutes) << c.expiresAt - c.now;
  }
  EXPECT_EQ(minutesLeft(std::nullopt, now), 0);
}

TEST(PushResultJson, LeavesEmptyMembersOutButAlwaysWritesOk) {
  jsonWriter out(false);
  writePushResult(out, pushResult{});
  EXPECT_EQ(out.text(), R"({"ok":false})");
  jsonWriter full(false);
  writePushResult(full, pushResult{true, "::1", "l", "b", 5, "e"});
  EXPECT_EQ(full.text(), R"({"ok":true,"ip":"::1","list":"l","label":"b","expires_at":5,"error":"e"})");
}

}  // namespace
}  // namespace tavrel
