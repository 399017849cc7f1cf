#include "service/units.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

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

TEST(Unit, ANamedListRunsAsAnInstanceOfTheTemplate) {
  EXPECT_EQ(serviceOf(""), "tavrel-wl");
  EXPECT_EQ(serviceOf("casa"), "tavrel-wl@casa");
  EXPECT_EQ(dropInPathOf(""), dropInPath);
  EXPECT_EQ(dropInPathOf("casa"), "/etc/systemd/system/tavrel-wl@casa.service.d/10-hardening.conf");
  const std::string shipped = templateUnitText("/usr/bin/tavrel-wl", true);
  EXPECT_EQ(shipped.rfind("# Shipped with the package", 0), 0U);
  EXPECT_EQ(templateUnitText("/usr/bin/tavrel-wl", false).rfind("# Written by tavrel-wl", 0), 0U);
  // The instance names the list; the drop-in says where its data is.
  EXPECT_NE(shipped.find("\nEnvironment=TAVREL_WL_LISTA=%i\n"), std::string::npos);
  EXPECT_EQ(shipped.find("TAVREL_WL_DIR"), std::string::npos);
  EXPECT_EQ(shipped.find("ReadWritePaths"), std::string::npos);
  // The unnamed list's unit is what it was: only the template differs.
  const std::string unnamed = unitText("/usr/bin/tavrel-wl", "/var/lib/tavrel-wl");
  EXPECT_EQ(unnamed.find("TAVREL_WL_LISTA"), std::string::npos);
  EXPECT_EQ(unnamed.find("%i"), std::string::npos);

  const struct {
    bool defaultDataDir;
    std::optional<std::string> dataRoot;
    std::vector<std::string> present, absent;
  } cases[] = {
      {true, std::nullopt, {"\nStateDirectory=tavrel-wl/casa\nStateDirectoryMode=0700\n"}, {"TAVREL_WL_DIR"}},
      {false, "/srv/listas",
       {"\nEnvironment=TAVREL_WL_DIR=/srv/listas\n", "\nReadWritePaths=/srv/listas/casa\n"},
       {"StateDirectory"}},
  };
  for (const auto& c : cases) {
    const std::string dropIn = dropInText(c.defaultDataDir, serviceNeeds{"casa", c.dataRoot, {}, {}});
    for (const std::string& line : c.present) EXPECT_NE(dropIn.find(line), std::string::npos) << line;
    for (const std::string& word : c.absent) EXPECT_EQ(dropIn.find(word), std::string::npos) << word;
    EXPECT_NE(dropIn.find("\nUser=tavrel-wl\n"), std::string::npos);
  }
}

TEST(Unit, AUsersNamedListHasAUnitOfItsOwnName) {
  ::setenv("HOME", "/home/ana", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(userUnitPath(), "/home/ana/.config/systemd/user/tavrel-wl.service");
  EXPECT_EQ(userUnitPath("casa"), "/home/ana/.config/systemd/user/tavrel-wl@casa.service");
  const std::string own = userUnitText("/usr/local/bin/tavrel-wl", std::string_view("/srv/l"), "casa");
  EXPECT_NE(own.find("\nEnvironment=TAVREL_WL_DIR=/srv/l\nEnvironment=TAVREL_WL_LISTA=casa\n"), std::string::npos);
  EXPECT_NE(userUnitText("/usr/bin/tavrel-wl", std::nullopt, "%i").find("\nEnvironment=TAVREL_WL_LISTA=%i\n"),
            std::string::npos);
  EXPECT_EQ(userUnitText("/usr/bin/tavrel-wl", std::nullopt).find("TAVREL_WL_LISTA"), std::string::npos);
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
