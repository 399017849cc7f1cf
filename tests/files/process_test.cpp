#include "files/process.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scratch.h"

namespace tavrel {
namespace {

TEST(RunProgram, ReportsHowAProgramEnded) {
  std::string output;
  EXPECT_FALSE(runProgram({"/bin/sh", "-c", "echo out; echo err >&2"}, &output));
  EXPECT_EQ(output, "out\nerr\n");
  EXPECT_EQ(*runProgram({"/bin/sh", "-c", "exit 3"}, &output), "exit status 3");
  EXPECT_EQ(*runProgram({"/bin/sh", "-c", "kill -KILL $$"}, nullptr), "signal: killed");
  EXPECT_EQ(*runProgram({"no-such-program-here"}, nullptr),
            "exec: \"no-such-program-here\": executable file not found in $PATH");
  EXPECT_EQ(*runProgram({"/nonexistent/program"}, nullptr), "fork/exec /nonexistent/program: no such file or directory");
}

// A program starts clean whatever this process has blocked, ignored or left
// open: only its standard three, its environment as given, its own group.
TEST(ChildProcess, AProgramStartsWithNothingOfOurs) {
  testing::scratchDir scratch;
  const std::string script = scratch.file("probe.sh");
  testing::writeText(script,
                     "#!/bin/sh\n"
                     "echo \"args=$# $1\"\n"
                     "env | sort\n"
                     "ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo\n"
                     "echo \"group=$(($(ps -o pgid= $$) == $$))\"\n"
                     "exec grep -E '^(SigBlk|SigIgn)' /proc/self/status\n");
  ::chmod(script.c_str(), 0755);
  const fileDescriptor program(::open(script.c_str(), O_PATH | O_CLOEXEC));
  const fileDescriptor leaked(::open("/dev/null", O_RDONLY));  // not close-on-exec
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &blocked, &old);
  const auto oldUsr1 = ::signal(SIGUSR1, SIG_IGN);

  childLaunch launch;
  launch.argv = {script, "liberado"};
  launch.programFd = program.get();
  launch.environment = std::vector<std::string>{"A=1", "PATH=/usr/bin:/bin"};
  launch.collectOutput = true;
  launch.ownProcessGroup = true;
  childProcess child;
  ASSERT_FALSE(childProcess::start(launch, child));
  std::string output;
  EXPECT_FALSE(child.finish(&output));
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGUSR1, oldUsr1);

  EXPECT_NE(output.find("args=1 liberado\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\nA=1\nPATH=/usr/bin:/bin\n"), std::string::npos) << output;
  EXPECT_NE(output.find("\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"), std::string::npos) << output;
  // 0-2, the script itself read by the shell through fd 3, and ls's own directory.
  EXPECT_NE(output.find("\n0 1 2 3 "), std::string::npos) << output;
  EXPECT_EQ(output.find(" 4 "), std::string::npos) << output;
  EXPECT_NE(output.find("group=1"), std::string::npos) << output;
}

// A child still running when its handle goes away is killed with its group.
TEST(ChildProcess, AGroupStillRunningIsKilledWithItsHandle) {
  pid_t helper = 0;
  {
    childLaunch launch;
    launch.argv = {"/bin/sh", "-c", "sleep 30 & echo $!; wait"};
    launch.collectOutput = true;
    launch.ownProcessGroup = true;
    childProcess child;
    ASSERT_FALSE(childProcess::start(launch, child));
    std::string output;
    while (output.find('\n') == std::string::npos && !child.pumpOutput(output, 100)) ::usleep(10000);
    helper = std::stoi(output);
    EXPECT_FALSE(child.ended());
  }
  // The helper is gone once it is reaped by whoever adopted it.
  for (int i = 0; i < 200 && ::kill(helper, 0) == 0 &&
                  testing::readText("/proc/" + std::to_string(helper) + "/stat").find(" Z ") == std::string::npos;
       ++i) {
    ::usleep(10000);
  }
  const std::string stat = testing::readText("/proc/" + std::to_string(helper) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(" Z ") != std::string::npos) << stat;
}

// A copy of this process reports through its standard output.
TEST(ChildProcess, ACopyOfThisProcessHandsItsReportOver) {
  childLaunch launch;
  launch.collectOutput = true;
  launch.body = [] { return ::write(STDOUT_FILENO, "report", 6) == 6 ? 7 : 1; };
  childProcess child;
  ASSERT_FALSE(childProcess::start(launch, child));
  std::string output;
  EXPECT_EQ(child.finish(&output), "exit status 7");
  EXPECT_EQ(output, "report");
}

}  // namespace
}  // namespace tavrel
