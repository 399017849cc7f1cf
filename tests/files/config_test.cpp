#include "files/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace tavrel
