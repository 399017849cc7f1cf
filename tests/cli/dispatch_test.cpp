#include "cli/commands.h"

#include <gtest/gtest.h>
#include <regex>

#include "files/config.h"
#include "support/scratch.h"

namespace tavrel {
namespace {

// The completion offers exactly the words of the command table, in its order.
TEST(Completion, OffersTheCommandWords) {
  const std::string script = testing::readText(BASH_COMPLETION);
  std::smatch found;
  ASSERT_TRUE(std::regex_search(script, found, std::regex("words='([^']*)'")));
  std::string expected;
  for (std::string_view word : commandWords()) {
    if (!expected.empty()) expected += ' ';
    expected += word;
  }
  EXPECT_EQ(found[1].str(), expected);
}

// --lista NOME is taken wherever it stands, and the other arguments keep their order.
TEST(ListOption, IsTakenWhereverItStands) {
  const struct {
    std::vector<std::string> argv;
    std::optional<std::string> list;
    std::vector<std::string_view> rest;
    std::string fault;
  } cases[] = {
      {{"--lista", "casa", "once"}, "casa", {"once"}, ""},
      {{"once", "--lista", "casa"}, "casa", {"once"}, ""},
      {{"install", "--user", "--lista=casa"}, "casa", {"install", "--user"}, ""},
      {{"status", "--lista", "casa", "--json"}, "casa", {"status", "--json"}, ""},
      {{"--lista", "casa", "once", "--lista=casa"}, "casa", {"once"}, ""},
      {{"status", "--json"}, std::nullopt, {"status", "--json"}, ""},
      {{"once", "--lista"}, std::nullopt, {}, "--lista precisa de um nome"},
      {{"--lista", "casa", "once", "--lista", "outra"}, std::nullopt, {},
       "--lista dada duas vezes, com nomes diferentes: casa e outra"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"tavrel-wl"};
    args.insert(args.end(), c.argv.begin(), c.argv.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    std::vector<std::string_view> rest;
    error fault;
    const std::optional<std::string> list = takeListOption(static_cast<int>(argv.size()), argv.data(), rest, fault);
    EXPECT_EQ(fault.value_or(""), c.fault) << c.argv.front();
    if (c.fault.empty()) {
      EXPECT_EQ(list, c.list) << c.argv.front();
      EXPECT_EQ(rest, c.rest) << c.argv.front();
    }
  }
}

// The README and the manual name the command words of the table: the usage
// line the program prints, a row of the README's table and an entry of the
// manual's synopsis for each word.
TEST(Documents, NameEveryCommandWordOfTheTable) {
  const std::string readme = testing::readText(README);
  const std::string manual = testing::readText(MANUAL);
  for (std::string_view word : commandWords()) {
    if (word == "help") continue;
    EXPECT_NE(readme.find("\n| `" + std::string(word)), std::string::npos) << word;
    EXPECT_NE(manual.find(".SY tavrel-wl\n.B " + std::string(word) + "\n"), std::string::npos) << word;
  }
  const std::string usage = usageLine().substr(std::string_view("uso: ").size());
  EXPECT_NE(readme.find("\n" + usage + "\n"), std::string::npos) << usage;
}

// Every key the configuration reader knows is in the README's table, the
// manual's list and the example configuration.
TEST(Documents, NameEveryConfigurationKey) {
  const std::string readme = testing::readText(README);
  const std::string manual = testing::readText(MANUAL);
  const std::string example = testing::readText(CONFIG_EXAMPLE);
  for (std::string_view key : configKeys()) {
    const std::string word(key);
    EXPECT_NE(readme.find("\n| `" + word + "` |"), std::string::npos) << word;
    EXPECT_NE(manual.find("\n.BI " + word + " \" = \" "), std::string::npos) << word;
    EXPECT_TRUE(std::regex_search(example, std::regex("\n#?" + word + " ="))) << word;
  }
}

}  // namespace
}  // namespace tavrel
