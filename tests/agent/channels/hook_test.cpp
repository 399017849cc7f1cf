#include "agent/channels/hook.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "agent/channels/announcer.h"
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
  announcer teller(std::move(table));
  config cfg;
  cfg.hook = hook;
  announcement released;
  released.what = announcement::kind::push;
  released.told.event = pushEvent::released;
  teller.announce(released, cfg, log);
  (void)teller.finish(log);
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

// In the system's scope, a hook is run only when every directory on the way
// to it is root's alone: another user could otherwise swap the program the
// service runs.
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

  const std::string refusal = "hook recusado: " + theirs + " pertence ao usuário " + userName(65534) +
                              "; o serviço do sistema só roda um hook que só o root pode alterar (corrija com: chown root:root " +
                              theirs + " && chmod go-w " + theirs + ")";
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

// A stop (the program's SIGTERM or Ctrl-C) ends the hook's whole tree: a
// hook that ignores TERM and one of its children that left its group.
TEST(Hook, AStopEndsTheHooksWholeTree) {
  testing::scratchDir scratch;
  const std::string pids = scratch.file("pids");
  const std::string hook = script(scratch, "trap '' TERM\nsetsid sh -c 'trap \"\" TERM; sleep 300' </dev/null "
                                           ">/dev/null 2>&1 &\necho $! > " + pids + ".tmp\necho $$ >> " + pids +
                                           ".tmp\nmv " + pids + ".tmp " + pids + "\nsleep 300\n");
  logger log = newLogger(dataDirectory{scratch.dataDir()}, false);
  std::vector<std::unique_ptr<channel>> table;
  table.push_back(hookChannel());
  announcer teller(std::move(table));
  config cfg;
  cfg.hook = hook;
  announcement released;
  released.told.event = pushEvent::released;
  teller.announce(released, cfg, log);
  for (int i = 0; i < 2000 && testing::readText(pids).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<pid_t> started;
  std::istringstream in(testing::readText(pids));
  for (pid_t pid; in >> pid;) started.push_back(pid);
  ASSERT_EQ(started.size(), 2u);
  const auto before = std::chrono::steady_clock::now();
  teller.abandon();
  // The supervisor asked, waited its grace, and killed: all gone by now,
  // and within the two seconds a stop may take.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(2500));
  for (const pid_t pid : started) EXPECT_NE(::kill(pid, 0), 0) << pid << " outlived the stop";
}

// The hook is told the verdict: the family that got through keeps its
// address while the other fails, and the error names only the failed one.
TEST(Hook, ItsEnvironmentIsTheVerdictAndNothingElse) {
  announcement what;
  decision& told = what.told;
  told.event = pushEvent::failed;
  told.is.v4.where = standing::failed;
  told.is.v4.how = {requestEnd::answered, 403, -1, "\x1b[2J", "", "", "", false};
  told.is.v6 = familyVerdict{standing::granted, "2001:db8::7", "l6", 1900, true, {}};
  EXPECT_EQ(hookEnvironment(what, "/usr/bin:/bin", "/root"),
            (std::vector<std::string>{"TAVREL_WL_EVENT=falhou", "TAVREL_WL_IPV4=", "TAVREL_WL_IPV6=2001:db8::7",
                                      "TAVREL_WL_LIST=l6", "TAVREL_WL_EXPIRES_AT=1900",
                                      "TAVREL_WL_ERROR=v4=HTTP 403: \\x1b[2J; v6=", "PATH=/usr/bin:/bin",
                                      "HOME=/root"}));
  told.event = pushEvent::released;
  told.is.v4 = familyVerdict{standing::granted, "203.0.113.7", "l", 2000, true, {}};
  EXPECT_EQ(hookEnvironment(what, "/p", "/h")[1], "TAVREL_WL_IPV4=203.0.113.7");
  EXPECT_EQ(hookEnvironment(what, "/p", "/h")[3], "TAVREL_WL_LIST=l");
  EXPECT_EQ(hookEnvironment(what, "/p", "/h")[5], "TAVREL_WL_ERROR=");
  // Both through: the first of their entries to lapse.
  EXPECT_EQ(hookEnvironment(what, "/p", "/h")[4], "TAVREL_WL_EXPIRES_AT=1900");
  told.is.v4.expiresAt = 1700;
  EXPECT_EQ(hookEnvironment(what, "/p", "/h")[4], "TAVREL_WL_EXPIRES_AT=1700");

  // A lapse: when it came, and why nothing renewed it.
  told.event = pushEvent::expired;
  told.lapsed = {addressFamily::v4};
  told.was.v4 = familyVerdict{standing::failed, "", "", 1800, true, {}};
  told.is.v4 = familyVerdict{standing::failed, "", "", 0, false,
                             {requestEnd::unanswered, 0, -1, "", "", "conexão recusada", "u", false}};
  told.is.v6 = familyVerdict{standing::notApplicable, "", "", 0, false,
                             {requestEnd::notApplicable, 0, -1, "", "", "sem rota", "u", false}};
  const std::vector<std::string> lapse = hookEnvironment(what, "/p", "/h");
  EXPECT_EQ(lapse[4], "TAVREL_WL_EXPIRES_AT=1800");
  EXPECT_EQ(lapse[5], "TAVREL_WL_ERROR=v4=Post \"u\": conexão recusada; v6=");

  // A configuration that broke while connected.
  told.event = pushEvent::failed;
  told.is.overall = access::configBroken;
  told.is.configError = "/c não tem token";
  EXPECT_EQ(hookEnvironment(what, "/p", "/h")[5], "TAVREL_WL_ERROR=config: /c não tem token");
}

}  // namespace
}  // namespace tavrel
