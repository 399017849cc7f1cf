#include "service/units.h"

#include <gtest/gtest.h>

#include "files/paths.h"
#include "support/scratch.h"

namespace tavrel {
namespace {

TEST(Unit, OrdinaryPathsGiveTheNineteenLines) {
  const std::string expected =
      "[Unit]\n"
      "Description=Tavrel Whitelist client (renova o IP publico em " + std::string(defaultHost()) + ")\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart=/usr/local/bin/tavrel-wl run\n"
      "Restart=always\n"
      "RestartSec=15\n"
      "Environment=TAVREL_WL_DIR=/var/lib/tavrel-wl\n"
      "ProtectSystem=strict\n"
      "ReadWritePaths=/var/lib/tavrel-wl\n"
      "ProtectHome=true\n"
      "PrivateTmp=true\n"
      "NoNewPrivileges=true\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  EXPECT_EQ(unitText("/usr/local/bin/tavrel-wl", "/var/lib/tavrel-wl"), expected);
}

TEST(Unit, QuotesWhatSystemdWouldSplitOrExpand) {
  const struct {
    std::string value;
    bool commandLine;
    std::string word;
  } cases[] = {
      {"/opt/tavrel wl/bin", true, R"("/opt/tavrel wl/bin")"},
      {"/srv/100%/x", false, R"("/srv/100%%/x")"},
      {"/srv/$HOME", true, R"("/srv/$$HOME")"},
      {"/srv/$HOME", false, "/srv/$HOME"},
      {R"(/a"b\c)", false, R"("/a\"b\\c")"},
      {"/a'b", false, R"("/a'b")"},
      {"/plain/path-1.2_x", true, "/plain/path-1.2_x"},
  };
  for (const auto& c : cases) EXPECT_EQ(systemdWord(c.value, c.commandLine), c.word) << c.value;
  const std::string unit = unitText("/opt/a b/tavrel-wl", "/srv/d 1");
  EXPECT_NE(unit.find("\nExecStart=\"/opt/a b/tavrel-wl\" run\n"), std::string::npos);
  EXPECT_NE(unit.find("\nEnvironment=\"TAVREL_WL_DIR=/srv/d 1\"\n"), std::string::npos);
  EXPECT_NE(unit.find("\nReadWritePaths=\"/srv/d 1\"\n"), std::string::npos);
}

TEST(Unit, TheDropInRunsTheAgentAsItsOwnUserInTheSystemsScope) {
  const std::string own = dropInText(false), standard = dropInText(true);
  for (const std::string& text : {own, standard}) {
    for (const char* line : {"User=tavrel-wl", "Group=tavrel-wl", "Environment=TAVREL_WL_SCOPE=system",
                             "SystemCallFilter=@system-service", "SystemCallFilter=~@privileged @resources",
                             "CapabilityBoundingSet="}) {
      EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line;
    }
  }
  // systemd makes and hands over only the default directory; another is the unit's ReadWritePaths=.
  EXPECT_NE(standard.find("\nStateDirectory=tavrel-wl\nStateDirectoryMode=0700\n"), std::string::npos);
  EXPECT_EQ(own.find("StateDirectory"), std::string::npos);
}

TEST(Unit, TheDataDirectoryIsReadBackFromTheUnit) {
  for (const std::string dir : {"/var/lib/tavrel-wl", "/srv/d 1", "/srv/100%/\"x\"", "/a\\b"}) {
    EXPECT_EQ(unitDataDir(unitText("/usr/bin/tavrel-wl", dir)), dir) << dir;
  }
  EXPECT_EQ(unitDataDir("[Service]\nExecStart=/usr/bin/tavrel-wl run\n"), std::nullopt);
  EXPECT_EQ(unitDataDir("Environment=OTHER=1\n"), std::nullopt);
}

}  // namespace
}  // namespace tavrel
