/*
 * Checks how formatDuration writes whole seconds: smaller units stay even at zero, so 3600 gives
 * 1h0m0s, and hours do not roll over into days, so 86400 gives 24h0m0s.
 */
#include "cli/console.h"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

TEST(Duration, WritesWholeSecondsInTheProgramsForm) {
  const struct {
    std::int64_t seconds;
    std::string text;
  } cases[] = {
      {30, "30s"},        {59, "59s"},        {60, "1m0s"},       {90, "1m30s"},  {300, "5m0s"},
      {605, "10m5s"},     {3600, "1h0m0s"},   {3661, "1h1m1s"},   {5400, "1h30m0s"},
      {86400, "24h0m0s"}, {9223372036, "2562047h47m16s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(std::chrono::seconds(c.seconds)), c.text);
}

}  // namespace
}  // namespace tavrel
