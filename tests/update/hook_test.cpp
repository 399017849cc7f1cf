#include "update/hook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scratch.h"

namespace tavrel {
namespace {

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

  eventFacts facts;
  facts.event = pushEvent::released;
  hookRun run;
  EXPECT_EQ(hookRun::start(hook, facts, std::chrono::seconds(5), run),
            "hook recusado: " + theirs + " pertence ao usuário 65534; como root, só roda um hook que só o root "
            "pode alterar");

  ASSERT_EQ(::chown(theirs.c_str(), 0, 0), 0);
  ASSERT_EQ(hookRun::start(hook, facts, std::chrono::seconds(5), run), std::nullopt);
  while (!run.serve()) ::usleep(10000);
  EXPECT_EQ(run.report().front(), (std::pair<std::string, std::string>{"INFO", "hook liberado: ok"}));
}

}  // namespace
}  // namespace tavrel
