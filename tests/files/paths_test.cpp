#include "files/paths.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/scratch.h"

namespace tavrel {
namespace {

TEST(JoinPath, CleansLexically) {
  const struct {
    std::initializer_list<std::string_view> in;
    std::string out;
  } cases[] = {
      {{"/srv/wl/", "state.json"}, "/srv/wl/state.json"},
      {{"/home/ana", ".local", "share", "tavrel-wl"}, "/home/ana/.local/share/tavrel-wl"},
      {{"", ".config", "tavrel-wl", "config.ini"}, ".config/tavrel-wl/config.ini"},
      {{"/a//b/./c/../d"}, "/a/b/d"},
      {{"/../x"}, "/x"},
      {{"../x", "y"}, "../x/y"},
      {{"a/..", ""}, "."},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.in), c.out);
}

TEST(Paths, FollowTheEnvironmentAndTheUser) {
  testing::scratchDir scratch;
  if (::geteuid() == 0) {
    ::unsetenv("TAVREL_WL_DIR");
    EXPECT_EQ(dataDir(), "/var/lib/tavrel-wl");
    EXPECT_EQ(configPath(), "/etc/tavrel-wl/config.ini");
  } else {
    ::setenv("HOME", "/home/ana", 1);
    ::setenv("TAVREL_WL_DIR", "", 1);
    EXPECT_EQ(dataDir(), "/home/ana/.local/share/tavrel-wl");
    EXPECT_EQ(configPath(), "/home/ana/.config/tavrel-wl/config.ini");
    ::unsetenv("HOME");
    EXPECT_EQ(dataDir(), ".local/share/tavrel-wl");
    EXPECT_EQ(configPath(), ".config/tavrel-wl/config.ini");
  }
  ::setenv("TAVREL_WL_DIR", "/srv/wl/", 1);
  EXPECT_EQ(dataDir(), "/srv/wl/");
  EXPECT_EQ(commandDataDirectory().statePath(), "/srv/wl/state.json");
  EXPECT_EQ(commandDataDirectory().logPath(), "/srv/wl/agent.log");
  EXPECT_EQ(configPath().find("/srv/wl"), std::string::npos);
}

TEST(Lists, NamesAreShortLowerCaseWordsAndPlaceTheirFilesBesideTheUnnamedOnes) {
  for (std::string_view good : {"casa", "0", "a-b_c", "trabalho2", "abcdefghijklmnopqrstuvwxyz012345"}) {
    EXPECT_FALSE(listNameFault(good)) << good;
  }
  for (std::string_view bad : {"", "../x", "a b", "-x", "_x", "Casa", "casa/x", "a.b", "ação",
                               "abcdefghijklmnopqrstuvwxyz0123456", "config\n", "config"}) {
    EXPECT_TRUE(listNameFault(bad)) << bad;
  }
  ::setenv("TAVREL_WL_DIR", "/srv/wl", 1);
  EXPECT_EQ(dataDirOf(""), "/srv/wl");
  EXPECT_EQ(dataDirOf("casa"), "/srv/wl/casa");
  ::unsetenv("TAVREL_WL_DIR");
  EXPECT_EQ(configPathOf("casa"), joinPath({configDir(), "casa.ini"}));
  EXPECT_EQ(configPathOf(""), configPath());
}

TEST(Paths, DefaultUrlUsesTheReservedBuildHost) {
  EXPECT_EQ(defaultUrl(), "https://" + std::string(defaultHost()) + "/update.php");
}

}  // namespace
}  // namespace tavrel
