#include "files/agent_log.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <csignal>
#include <optional>
#include <regex>
#include <sstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/scratch.h"

namespace tavrel {
namespace {

class timeZone {
 public:
  explicit timeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
  }
  ~timeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(AgentLog, LineFormat) {
  constexpr std::int64_t at = 1741367220;  // 2025-03-07 17:07:00 UTC
  {
    timeZone utc("UTC0");
    EXPECT_EQ(formatLogLine(at, "INFO", "m"), "2025-03-07T17:07:00Z  INFO   m\n");
    EXPECT_EQ(formatLogLine(at, "ERROR", "a\nb"), "2025-03-07T17:07:00Z  ERROR  a\nb\n");
    EXPECT_EQ(formatLogLine(at, "WARNING", "m"), "2025-03-07T17:07:00Z  WARNING  m\n");
  }
  timeZone west("<-03>3");
  EXPECT_EQ(formatLogLine(at, "WARN", "m"), "2025-03-07T14:07:00-03:00  WARN   m\n");
  timeZone east("<+0530>-5:30");
  EXPECT_EQ(formatLogLine(at, "INFO", "m"), "2025-03-07T22:37:00+05:30  INFO   m\n");
}

TEST(AgentLog, AppendsLinesWithAPrivateMode) {
  testing::scratchDir scratch;
  const mode_t old = ::umask(022);
  logger log = newLogger(commandDataDirectory(), false);
  ::umask(old);
  log.log("INFO", "one");
  log.log("ERROR", "two");
  const std::string text = testing::readText(scratch.dataDir() + "/agent.log");
  EXPECT_NE(text.find("  INFO   one\n"), std::string::npos);
  EXPECT_NE(text.find("  ERROR  two\n"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat((scratch.dataDir() + "/agent.log").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AgentLog, RotatesOnlyPastOneMebibyte) {
  testing::scratchDir scratch;
  const std::string path = scratch.dataDir() + "/agent.log";
  testing::writeText(path + ".1", "older generation\n");
  testing::writeText(path, std::string(maxLogSize, 'a'));
  logger log = newLogger(commandDataDirectory(), false);
  log.log("INFO", "first");  // exactly 1 MiB: appended
  const std::string grown = testing::readText(path);
  EXPECT_EQ(grown.substr(0, maxLogSize), std::string(maxLogSize, 'a'));
  EXPECT_EQ(grown.find("first"), grown.size() - 6);
  EXPECT_EQ(testing::readText(path + ".1"), "older generation\n");

  log.log("INFO", "second");  // now larger: rotates, the line starts the new file
  const std::string fresh = testing::readText(path);
  EXPECT_EQ(fresh.find("second"), fresh.size() - 7);
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
  const std::string rotated = testing::readText(path + ".1");
  EXPECT_EQ(rotated.substr(0, maxLogSize), std::string(maxLogSize, 'a'));
  EXPECT_NE(rotated.find("first"), std::string::npos);
}

// A process whose file another process rotated away goes on in the new agent.log.
TEST(AgentLog, FollowsARotationByAnotherProcess) {
  testing::scratchDir scratch;
  const std::string path = scratch.dataDir() + "/agent.log";
  testing::writeText(path, std::string(maxLogSize + 1, 'a'));
  logger early = newLogger(commandDataDirectory(), false);

  const pid_t other = ::fork();
  if (other == 0) {
    logger rotating = newLogger(commandDataDirectory(), false);
    rotating.log("INFO", "rotated by the other process");
    ::_exit(0);
  }
  ::waitpid(other, nullptr, 0);
  early.log("INFO", "after the rotation");

  const std::string current = testing::readText(path);
  EXPECT_NE(current.find("rotated by the other process"), std::string::npos);
  EXPECT_NE(current.find("after the rotation"), std::string::npos);
  EXPECT_EQ(testing::readText(path + ".1").size(), maxLogSize + 1);
}

TEST(AgentLog, ManyProcessesRotateEachGenerationOnce) {
  testing::scratchDir scratch;
  const std::string path = scratch.dataDir() + "/agent.log";
  const std::string earlier = std::string(maxLogSize - 2001, 'a') + "\n";
  testing::writeText(path, earlier);
  constexpr int writers = 4, lines = 400;
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    const pid_t child = ::fork();
    if (child == 0) {
      logger log = newLogger(commandDataDirectory(), false);
      for (int i = 0; i < lines; ++i) log.log("INFO", "writer " + std::to_string(w) + " line " + std::to_string(i));
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  // Everything written after the file passed 1 MiB lies in the fresh agent.log,
  // and every line is in one of the two generations.
  const std::string current = testing::readText(path);
  const std::string previous = testing::readText(path + ".1");
  EXPECT_EQ(previous.substr(0, earlier.size()), earlier);
  const auto count = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  EXPECT_EQ(count(current) + count(previous), writers * lines + 1);
  EXPECT_LE(previous.size(), static_cast<std::size_t>(maxLogSize) + 200);
}

TEST(AgentLog, KilledWritersLeaveOnlyWholeLines) {
  testing::scratchDir scratch;
  const std::string payload(300, 'x');
  for (int round = 0; round < 120; ++round) {
    struct stat before {};
    (void)::stat((scratch.dataDir() + "/agent.log").c_str(), &before);
    const pid_t child = ::fork();
    if (child == 0) {
      logger log = newLogger(commandDataDirectory(), false);
      for (;;) log.log("INFO", payload);
    }
    // A busy machine may keep the child from running at all for a while: the
    // kill comes a few milliseconds after its first line is in, not after a
    // fixed time from its start.
    const auto grown = [&] {
      struct stat info {};
      return ::stat((scratch.dataDir() + "/agent.log").c_str(), &info) == 0 &&
             (info.st_size != before.st_size || info.st_ino != before.st_ino);
    };
    for (int waited = 0; !grown() && waited < 10000; ++waited) ::usleep(1000);
    ::usleep(static_cast<useconds_t>(500 + (round * 7919) % 5000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  // Each generation on its own: the last line of either may be the cut one.
  std::istringstream lines(testing::readText(scratch.dataDir() + "/agent.log.1") + "\n" +
                           testing::readText(scratch.dataDir() + "/agent.log"));
  const std::regex whole("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)  INFO   x{300}");
  // A kill can cut the line being written (the kernel stops a write at a page
  // boundary for a fatal signal); the cut part must stay a line of its own,
  // never run into the next process's line.
  const auto cutShort = [&](const std::string& line) {
    const std::string sample = formatLogLine(0, "INFO", payload);
    if (line.size() >= sample.size() - 1) return false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const bool digit = line[i] >= '0' && line[i] <= '9';
      if (sample[i] >= '0' && sample[i] <= '9' ? !digit : line[i] != sample[i] && !(digit || line[i] == '+' || line[i] == '-' || line[i] == 'Z' || line[i] == ':')) return false;
    }
    return true;
  };
  int whole_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (std::regex_match(line, whole)) {
      ++whole_lines;
    } else {
      ASSERT_TRUE(cutShort(line)) << line;
    }
  }
  EXPECT_GT(whole_lines, 0);
}

TEST(AgentLog, WithoutAFileTheEchoStillShowsTheLine) {
  testing::scratchDir scratch;
  ::setenv("TAVREL_WL_DIR", "/proc/no-such-dir", 1);
  const std::string captured = scratch.file("stdout");
  fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int out = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, STDOUT_FILENO);
  logger log = newLogger(commandDataDirectory(), true);
  log.log("WARN", "echoed");
  ::dup2(saved, STDOUT_FILENO);
  ::close(out);
  ::close(saved);
  const std::string line = testing::readText(captured);
  EXPECT_EQ(line.substr(line.find("  ")), "  WARN   echoed\n");
  EXPECT_FALSE(testing::exists("/proc/no-such-dir/agent.log"));
}

}  // namespace
}  // namespace tavrel
