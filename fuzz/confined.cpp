// Every fuzz target runs confined as a process that reads a server's answer
// is: what the readers are fed is read under the same walls. The fuzzer's own
// corpus directories stay readable, and the first of them and the working
// directory (where a crash is written) writable.
//
// LeakSanitizer stops the world through ptrace, which the confinement
// refuses: leaks are for the sanitizer suite to find, not the fuzzers. The
// symbolizer that makes a report readable is a program: it is started
// before the walls go up, and kept.
#include <sanitizer/common_interface_defs.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "files/sandbox.h"

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::vector<std::string> readable = tavrel::requestReadable(), writable;
  for (int i = 1; i < *argc; ++i) {
    const std::string argument = (*argv)[i];
    if (argument.empty() || argument.front() == '-') continue;
    readable.push_back(argument);
    if (writable.empty()) writable.push_back(argument);
  }
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) writable.emplace_back(cwd);
  // libFuzzer reads its flags after this call: its own leak checks go too.
  static std::vector<char*> arguments(*argv, *argv + *argc);
  static char noLeaks[] = "-detect_leaks=0";
  arguments.push_back(noLeaks);
  arguments.push_back(nullptr);
  *argc = static_cast<int>(arguments.size()) - 1;
  *argv = arguments.data();
  char symbolized[256];
  __sanitizer_symbolize_pc(__builtin_return_address(0), "%p %F %L", symbolized, sizeof symbolized);
  (void)tavrel::confine(readable, writable);
  return 0;
}
