#include "update/hook.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/announcer.h"
#include "support/scratch.h"

namespace tavrel {
namespace {

// Tells the hook of facts through a table of that one channel, waiting for
// it; the log lines it wrote.
std::vector<std::string> tellHook(const testing::scratchDir& scratch, const std::string& hook,
                                  std::chrono::milliseconds limit = hookTimeLimit) {
  logger log = newLogger(dataDirectory{scratch.dataDir()}, false);
  std::vector<std::unique_ptr<channel>> table;
  table.push_back(hookChannel(limit));
  announcer teller(announcedBy::command, std::move(table));
  config cfg;
  cfg.hook = hook;
  eventFacts facts;
  facts.event = pushEvent::released;
  facts.pushed = facts.gotThrough = true;
  teller.announce(facts, cfg, log);
  teller.finish(log);
  std::vector<std::string> lines;
  std::istringstream in(testing::readText(scratch.dataDir() + "/agent.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("  ") + 2));
  return lines;
}

std::string script(const testing::scratchDir& scratch, const std::string& body) {
  const std::string path = scratch.file("hook.sh");
  testing::writeText(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

// As root, a hook is run only when every directory on the way to it is
// root's alone: another user could otherwise swap the program root runs.
TEST(Hook, RootRunsOnlyWhatRootAloneCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::scratchDir scratch;
  ::chmod(scratch.path().c_str(), 0755);
  const std::string theirs = scratch.file("theirs");
  ::mkdir(theirs.c_str(), 0755);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const std::string hook = theirs + "/hook.sh";
  testing::writeText(hook, "#!/bin/sh\nexit 0\n");
  ::chmod(hook.c_str(), 0755);

  const std::string refusal = "hook recusado: " + theirs +
                              " pertence ao usuário 65534; como root, só roda um hook que só o root pode alterar";
  EXPECT_EQ(checkHook(hook), refusal);
  EXPECT_EQ(tellHook(scratch, hook), std::vector<std::string>{"WARN   " + refusal});

  ASSERT_EQ(::chown(theirs.c_str(), 0, 0), 0);
  EXPECT_FALSE(checkHook(hook));
  EXPECT_EQ(tellHook(scratch, hook).back(), "INFO   hook \"liberado\": ok");
}

// What a hook leaves behind ends with it, even a process that left its group.
TEST(Hook, NothingTheHookStartedOutlivesIt) {
  testing::scratchDir scratch;
  const std::string pids = scratch.file("pids");
  const std::string hook = script(scratch, "setsid sleep 300 </dev/null >/dev/null 2>&1 &\necho $! > " + pids +
                                               "\nsleep 300 </dev/null >/dev/null 2>&1 &\necho $! >> " + pids + "\n");
  EXPECT_EQ(tellHook(scratch, hook), std::vector<std::string>{"INFO   hook \"liberado\": ok"});
  std::istringstream left(testing::readText(pids));
  int seen = 0;
  for (pid_t pid; left >> pid; ++seen) EXPECT_NE(::kill(pid, 0), 0) << pid << " outlived the hook";
  EXPECT_EQ(seen, 2);
}

// A hook that overruns its time is killed, with whatever it started.
TEST(Hook, AHookThatOverrunsIsKilledAtItsLimit) {
  testing::scratchDir scratch;
  const std::string pids = scratch.file("pids");
  const std::string hook =
      script(scratch, "echo antes\nsetsid sleep 300 </dev/null >/dev/null 2>&1 &\necho $! > " + pids + "\nsleep 300\n");
  EXPECT_EQ(tellHook(scratch, hook, std::chrono::milliseconds(300)),
            (std::vector<std::string>{"WARN   hook \"liberado\": erro (tempo esgotado: morto após 1 s)",
                                      "WARN   hook \"liberado\": saída: antes"}));
  pid_t pid = 0;
  std::istringstream(testing::readText(pids)) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace tavrel
