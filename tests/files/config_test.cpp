#include "files/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/os.h"
#include "files/paths.h"
#include "support/scratch.h"

namespace tavrel {
namespace {

using std::chrono::seconds;

TEST(ParseConfig, AppliesLinesByTheFormatRules) {
  const std::string fallback = defaultUrl();
  const std::string longLine(maxConfigLine + 1, 'x');
  std::string longestLine(maxConfigLine, 'x');  // a comment of the longest length read
  longestLine.front() = '#';
  const struct {
    std::string text;
    std::string url, token;
    seconds period;
  } cases[] = {
      {"token=abc", fallback, "abc", seconds(300)},
      {"period_seconds=29\ntoken=t", fallback, "t", seconds(300)},
      {"period_seconds=30", fallback, "", seconds(30)},
      {"period_seconds=+60", fallback, "", seconds(60)},
      {"period_seconds=45s", fallback, "", seconds(45)},
      {"period_seconds=1e3", fallback, "", seconds(300)},
      {"period_seconds=-60", fallback, "", seconds(300)},
      {"period_seconds=abc", fallback, "", seconds(300)},
      {"period_seconds=", fallback, "", seconds(300)},
      {"period_seconds=+", fallback, "", seconds(300)},
      {"period_seconds=99999999999999999999", fallback, "", seconds(300)},
      {"period_seconds=9223372036", fallback, "", seconds(9223372036)},
      {"period_seconds=9223372037", fallback, "", seconds(300)},  // nanoseconds would overflow
      {"period_seconds=60\nperiod_seconds=10", fallback, "", seconds(60)},
      {"token=abc\ntoken=", fallback, "", seconds(300)},
      {"url=https://a/x\nurl=", "https://a/x", "", seconds(300)},
      {"url=", fallback, "", seconds(300)},
      {"  TOKEN  =  abc  ", fallback, "abc", seconds(300)},
      {"token=\"abc\"", fallback, "\"abc\"", seconds(300)},
      {"token=a=b;#c", fallback, "a=b;#c", seconds(300)},
      {"  # url=x\n;url=x\n[url=x]\nurl x", fallback, "", seconds(300)},
      {"[main]\nurl=http://h/p\r\ntoken=t\r\n", "http://h/p", "t", seconds(300)},
      {"\xEF\xBB\xBFtoken=t", fallback, "", seconds(300)},          // the BOM is part of the key
      {"\xC2\xA0token\xE3\x80\x80=\tt\xC2\x85", fallback, "t", seconds(300)},
      {"TO\xE2\x84\xAA" "EN=k", fallback, "k", seconds(300)},          // Kelvin sign lowers to k
      {"=x\nother=y\nperiod=40", fallback, "", seconds(300)},
      {longLine + "\ntoken=t", fallback, "", seconds(300)},
      {longestLine + "\ntoken=t", fallback, "t", seconds(300)},
      {longestLine + "\r\ntoken=t", fallback, "", seconds(300)},     // the CR counts
      {"token=t\n" + longLine, fallback, "t", seconds(300)},
  };
  for (const auto& c : cases) {
    const config cfg = parseConfig(c.text);
    EXPECT_EQ(cfg.url, c.url) << c.text.substr(0, 80);
    EXPECT_EQ(cfg.token, c.token) << c.text.substr(0, 80);
    EXPECT_EQ(cfg.period, c.period) << c.text.substr(0, 80);
  }
}

TEST(LoadConfig, ReportsAMissingFileWithBothPathsAndTheDefaults) {
  testing::scratchDir scratch;
  const std::string path = scratch.file("home/.config/tavrel-wl/config.ini");
  config cfg;
  EXPECT_EQ(loadConfigFrom(path, cfg), "abrindo " + path + ": open " + path + ": no such file or directory");
  EXPECT_EQ(cfg.url, defaultUrl());
  EXPECT_EQ(cfg.period, seconds(300));
  EXPECT_FALSE(testing::exists(scratch.dataDir()));
  EXPECT_FALSE(testing::exists(scratch.path() + "/home/.config"));
}

TEST(LoadConfig, TakesTheFileAndChecksTheToken) {
  testing::scratchDir scratch;
  const std::string path = scratch.file("config.ini");
  testing::writeText(path, "url=http://h/u\ntoken=s3\nperiod_seconds=90\n");
  config cfg;
  EXPECT_EQ(loadConfigFrom(path, cfg), std::nullopt);
  EXPECT_EQ(cfg.url, "http://h/u");
  EXPECT_EQ(cfg.token, "s3");
  EXPECT_EQ(cfg.period, seconds(90));

  testing::writeText(path, "url=http://h/u\n");
  EXPECT_EQ(loadConfigFrom(path, cfg), "config.ini: token vazio");
  EXPECT_EQ(cfg.url, "http://h/u");

  // A URL no request could go to is the configuration's fault, told
  // without a password it holds.
  configFault fault = configFault::none;
  testing::writeText(path, "url=htps//host /update.php\ntoken=s3\n");
  EXPECT_EQ(loadConfigFrom(path, cfg, fault), "config.ini: url inválida \"htps//host /update.php\": tem espaço ou "
                                             "caractere de controle");
  EXPECT_EQ(fault, configFault::badUrl);
  testing::writeText(path, "url=ftp://ana:s3cret@host/x\ntoken=s3\n");
  EXPECT_EQ(loadConfigFrom(path, cfg), "config.ini: url inválida \"ftp://ana:***@host/x\": não começa com http:// "
                                       "ou https://");
  testing::writeText(path, "url=htps//ana:s3cret@host/x\ntoken=s3\n");
  EXPECT_EQ(loadConfigFrom(path, cfg), "config.ini: url inválida: não começa com http:// ou https://");

  // A directory opens but cannot be read.
  ::unlink(path.c_str());
  ::mkdir(path.c_str(), 0700);
  EXPECT_EQ(loadConfigFrom(path, cfg), "config.ini: token vazio");
}

TEST(ParseConfig, TakesTheHookTheMonitorAndTheSwitchOfNotifications) {
  EXPECT_EQ(parseConfig("").hook, "");
  EXPECT_EQ(parseConfig("").monitor, "");
  EXPECT_EQ(parseConfig("Monitor = https://hc.example/ping/a1b2?x=1\n").monitor, "https://hc.example/ping/a1b2?x=1");
  EXPECT_TRUE(parseConfig("").notifications);
  EXPECT_EQ(parseConfig("HOOK = /usr/local/bin/my hook\n").hook, "/usr/local/bin/my hook");
  for (const char* off : {"nao", "não", "NÃO", "no", "False", "0", "off", "OFF"}) {
    EXPECT_FALSE(parseConfig(std::string("notificacoes = ") + off).notifications) << off;
  }
  for (const char* on : {"sim", "yes", "1", "", "nope"}) {
    EXPECT_TRUE(parseConfig(std::string("notificacoes = ") + on).notifications) << on;
  }
}

TEST(LoadConfig, AFileLargerThanOneMebibyteIsNoConfiguration) {
  testing::scratchDir scratch;
  const std::string path = scratch.file("config.ini");
  const std::string tail = "token=t\n";
  std::string text;
  while (text.size() + 100 <= maxConfigBytes - tail.size()) text.append(99, '#').append(1, '\n');
  text.append(maxConfigBytes - tail.size() - text.size() - 1, '#').append(1, '\n').append(tail);
  testing::writeText(path, text);
  config cfg;
  EXPECT_EQ(loadConfigFrom(path, cfg), std::nullopt);  // exactly 1 MiB is taken
  testing::writeText(path, text + "\n");
  EXPECT_EQ(loadConfigFrom(path, cfg), "config.ini grande demais: 1048577 bytes");
  EXPECT_EQ(cfg.token, "");
}

// The example that ships with the package, copied as it is, sends nothing
// anywhere: it sets no URL and no token, so every command that would push
// stops at "token vazio".
TEST(LoadConfig, TheShippedExampleAsItIsSendsNothing) {
  config cfg;
  EXPECT_EQ(loadConfigFrom(CONFIG_EXAMPLE, cfg), "config.ini: token vazio");
  EXPECT_EQ(cfg.url, defaultUrl());
  EXPECT_EQ(cfg.token, "");
  EXPECT_EQ(cfg.period, seconds(300));
}

// token_file: the token is the file's first line, without its line end.
TEST(LoadConfig, TakesTheTokenFromTheFirstLineOfTheTokenFile) {
  testing::scratchDir scratch;
  const std::string path = scratch.file("config.ini"), tokenFile = scratch.file("token");
  testing::writeText(path, "url=http://h/u\ntoken_file = " + tokenFile + "\n");
  const struct {
    std::string text;
    std::optional<std::string> token;  // none: refused with why
    std::string why;
  } cases[] = {
      {"s3cr3t\n", "s3cr3t", ""},
      {"s3cr3t\r\nsecond line\n", "s3cr3t", ""},
      {"s3cr3t", "s3cr3t", ""},
      {" \t with blanks \u00a0\n", "with blanks", ""},
      {"", std::nullopt, tokenFile + ": token vazio"},
      {"\r\ns3cr3t\n", std::nullopt, tokenFile + ": token vazio"},
      {std::string(maxConfigLine, 'k') + "\n" + std::string(100000, '#'), std::string(maxConfigLine, 'k'), ""},
      {std::string(maxConfigLine + 2, 'k'), std::nullopt, "token_file " + tokenFile + ": a primeira linha é longa demais"},
  };
  for (const auto& c : cases) {
    testing::writeText(tokenFile, c.text);
    ::chmod(tokenFile.c_str(), 0600);
    config cfg;
    configFault fault;
    const error failed = loadConfigFrom(path, cfg, fault);
    if (c.token) {
      EXPECT_EQ(failed, std::nullopt) << c.text.substr(0, 40);
      EXPECT_EQ(fault, configFault::none);
      EXPECT_EQ(cfg.token, *c.token);
    } else {
      EXPECT_EQ(failed, c.why) << c.text.substr(0, 40);
      EXPECT_EQ(fault, configFault::tokenFile);
    }
    EXPECT_EQ(cfg.url, "http://h/u");
  }
}

TEST(LoadConfig, ATokenFileThatCannotServeIsAConfigurationError) {
  testing::scratchDir scratch;
  const std::string path = scratch.file("config.ini"), tokenFile = scratch.file("token");
  testing::writeText(tokenFile, "t\n");
  ::chmod(tokenFile.c_str(), 0600);
  const struct {
    std::string text, why;
  } cases[] = {
      {"token = t\ntoken_file = " + tokenFile, "config.ini: token e token_file ao mesmo tempo; use só um dos dois"},
      {"token_file = token", "config.ini: token_file precisa ser um caminho absoluto: \"token\""},
      {"token_file = " + scratch.file("none"), "token_file " + scratch.file("none") + ": não existe"},
      {"token_file = " + scratch.path(), "token_file " + scratch.path() + ": não é um arquivo comum"},
      {"token_file = /dev/zero", "token_file /dev/zero: não é um arquivo comum"},
  };
  for (const auto& c : cases) {
    testing::writeText(path, c.text);
    config cfg;
    configFault fault;
    EXPECT_EQ(loadConfigFrom(path, cfg, fault), c.why);
    EXPECT_EQ(fault, configFault::tokenFile) << c.why;
    EXPECT_EQ(configFaultText(path, fault, c.why), c.why);
  }
}

// A new content of the token file is a new configuration: a push on record
// was made with the old token.
TEST(LoadConfig, TheStampFollowsTheTokenFile) {
  testing::scratchDir scratch;
  const std::string path = scratch.file("config.ini"), tokenFile = scratch.file("token");
  testing::writeText(path, "token_file = " + tokenFile + "\n");
  testing::writeText(tokenFile, "old\n");
  ::chmod(tokenFile.c_str(), 0600);
  config before, after;
  ASSERT_EQ(loadConfigFrom(path, before), std::nullopt);
  testing::writeText(tokenFile, "new-token\n");
  ASSERT_EQ(loadConfigFrom(path, after), std::nullopt);
  EXPECT_EQ(after.token, "new-token");
  EXPECT_NE(before.stamp, after.stamp);
}

// In the system's scope the service reads no configuration, and no token,
// that another user than root (the service user included) could change; in
// a user's scope the files are the user's own business.
TEST(LoadConfig, TheSystemsScopeReadsOnlyWhatRootAloneCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::scratchDir scratch;
  ::chmod(scratch.path().c_str(), 0755);
  const std::string path = scratch.file("config.ini"), tokenFile = scratch.file("token");
  testing::writeText(path, "token_file = " + tokenFile + "\n");
  testing::writeText(tokenFile, "t\n");
  const struct {
    std::string file;
    mode_t mode;
    uid_t owner;
    std::string why;  // empty: read
  } cases[] = {
      {path, 0640, 0, ""},
      {tokenFile, 0640, 0, ""},
      {tokenFile, 0660, 0, "pode ser alterado por outros usuários"},
      {tokenFile, 0600, 65534, "pertence ao usuário " + userName(65534)},
      {path, 0666, 0, "pode ser alterado por outros usuários"},
      {path, 0600, 65534, "pertence ao usuário " + userName(65534)},
  };
  for (const auto& c : cases) {
    for (const std::string& file : {path, tokenFile}) {
      ASSERT_EQ(::chmod(file.c_str(), 0600) | ::chown(file.c_str(), 0, 0), 0);
    }
    ASSERT_EQ(::chmod(c.file.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(c.file.c_str(), c.owner, c.owner), 0);
    config cfg;
    configFault fault;
    const error failed = loadConfigFrom(path, cfg, fault);
    if (c.why.empty()) {
      EXPECT_EQ(failed, std::nullopt) << c.file;
      continue;
    }
    EXPECT_EQ(failed, c.file + " inseguro: " + c.file + " " + c.why +
                          "; o serviço só lê uma configuração que só o root pode alterar (corrija com: chown root " +
                          c.file + " && chmod go-w " + c.file + ")");
    EXPECT_EQ(fault, c.file == path ? configFault::unsafe : configFault::tokenFile);
  }

  struct files {
    std::string path;
  } asUser{path};
  ::chmod(tokenFile.c_str(), 0666);
  EXPECT_EQ(testing::runAsUser(scratch, [](const void* context) {
    config cfg;
    ::_exit(loadConfigFrom(static_cast<const files*>(context)->path, cfg) ? 1 : 0);
  }, &asUser), 0);
}

// Who may read the token without a word: in a user's scope its owner alone;
// in the system's, also root's group and the service's (0640 root:tavrel-wl).
TEST(ExposedToken, TheSystemsScopeLetsTheServicesGroupRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::scratchDir scratch;
  const std::string path = scratch.file("config.ini");
  testing::writeText(path, "token=t\n");
  const struct {
    mode_t mode;
    gid_t group;
    bool warned;
  } cases[] = {{0600, 0, false}, {0640, 0, false}, {0640, 65534, true}, {0604, 0, true}, {0644, 0, true}};
  for (const auto& c : cases) {
    ::chmod(path.c_str(), c.mode);
    ASSERT_EQ(::chown(path.c_str(), 0, c.group), 0);
    const std::optional<std::string> warning = exposedTokenWarning(path);
    EXPECT_EQ(warning.has_value(), c.warned) << std::oct << c.mode << " " << c.group;
    if (warning) {
      EXPECT_EQ(*warning, "aviso: " + path + " pode ser lido por outros usuários; o token fica exposto (corrija com: "
                          "chown root:tavrel-wl " + path + " && chmod 640 " + path + ")");
    }
  }
}

}  // namespace
}  // namespace tavrel
