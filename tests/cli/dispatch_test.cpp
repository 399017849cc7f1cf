#include "cli/commands.h"

#include <gtest/gtest.h>
#include <regex>

#include "support/scratch.h"

namespace tavrel {
namespace {

// The completion offers exactly the words of the command table, in its order.
TEST(Completion, OffersTheCommandWords) {
  const std::string script = testing::readText(BASH_COMPLETION);
  std::smatch found;
  ASSERT_TRUE(std::regex_search(script, found, std::regex("COMP_CWORD\" -eq 1 \\][^\\n]*\\n[^']*'([^']*)'")));
  std::string expected;
  for (std::string_view word : commandWords()) {
    if (!expected.empty()) expected += ' ';
    expected += word;
  }
  EXPECT_EQ(found[1].str(), expected);
}

}  // namespace
}  // namespace tavrel
