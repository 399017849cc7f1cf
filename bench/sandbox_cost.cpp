// What a request child spends making itself ready before it connects, each
// push: enterRequestSandbox timed in the child, with libcurl loaded cold (as
// the agent's child does) and with it loaded beforehand (the sandbox alone).
// Usage: sandbox_cost [RUNS]; prints the median and the 90th percentile of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "update/curl_api.h"
#include "update/push_family.h"

namespace {

// Microseconds the child spent in enterRequestSandbox.
double timedChild(bool curlLoadedFirst) {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    // The result goes back on standard output, as a push's does: the child
    // closes every other descriptor it inherited.
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[0]);
    if (curlLoadedFirst) {
      const tavrel::curlApi* api = nullptr;
      (void)tavrel::loadCurl(api);
    }
    const auto started = std::chrono::steady_clock::now();
    (void)tavrel::enterRequestSandbox();
    const double spent = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
    (void)!::write(STDOUT_FILENO, &spent, sizeof spent);
    ::_exit(0);
  }
  ::close(ends[1]);
  double spent = -1;
  if (::read(ends[0], &spent, sizeof spent) != sizeof spent) spent = -1;
  ::close(ends[0]);
  ::waitpid(child, nullptr, 0);
  return spent;
}

void report(const char* what, std::vector<double> took) {
  std::sort(took.begin(), took.end());
  std::printf("%s: median %.0f µs, p90 %.0f µs (%zu runs)\n", what, took[took.size() / 2], took[took.size() * 9 / 10],
              took.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  std::vector<double> cold, sandbox;
  for (int i = 0; i < runs; ++i) {
    cold.push_back(timedChild(false));
    sandbox.push_back(timedChild(true));
  }
  report("ready to connect (libcurl loaded there)", cold);
  report("the sandbox alone (libcurl loaded before)", sandbox);
  return 0;
}
