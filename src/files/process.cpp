/*
 * Starts programs, or copies of this process, as children, gathers their output and makes sure
 * they end. childProcess::start builds all it needs before the fork, then the child wires its
 * descriptors and either runs the body or goes through execChild, while the parent keeps the pid,
 * a pidfd and the read end of the output. An exec that fails is told over a second pipe, so start
 * itself returns the reason. Afterwards pumpOutput, ended, finish and reap share ended_ and
 * status_, which keep a reaped pid from being waited for or signalled again. The rest finds and
 * ends orphans through /proc and takes stop signals through a descriptor.
 */
#include "files/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/text.h"

extern char** environ;

namespace tavrel {

namespace {

// The executable that a search of PATH finds for name, as the shell would.
std::string lookPath(const std::string& name) {
  // An empty element of PATH means the current directory: with "/usr/bin::/bin" the second
  // candidate is "./" and the name. Directories and files without execute permission are passed
  // over, and the search goes on.
  const char* searchPath = std::getenv("PATH");
  std::string_view dirs = searchPath != nullptr ? searchPath : "";
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

// The list borrows the strings' own memory and ends with the null that exec expects, so texts must
// outlive it unchanged. It is built before the fork, since allocating memory in the child is not
// safe.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> list;
  for (const std::string& text : texts) list.push_back(const_cast<char*>(text.c_str()));
  list.push_back(nullptr);
  return list;
}

// In the child, before it runs a program: only calls that are safe after a
// fork. Reports errno on failedWith and ends the child when a step fails.
[[noreturn]] void execChild(const std::string& path, int programFd, char* const* argv, char* const* envp,
                            int failedWith, const std::function<int()>& beforeExec) {
  // A blocked mask and ignored signals both survive an exec, so a program would inherit them if
  // they were not reset here.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  // SIGKILL and SIGSTOP refuse a new action; that failure is harmless, as they are at their
  // default anyway.
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &defaults, nullptr);
  // Only the standard three, the program file and the report pipe stay open,
  // as 3 and 4 or as 3; the pipe closes by itself once the program runs.
  const int report = ::fcntl(failedWith, F_DUPFD_CLOEXEC, 10);
  // Both descriptors are first copied to 10 or above, so that the dup2 calls onto 3 and 4 cannot
  // overwrite one before it has been moved.
  const int file = programFd >= 0 ? ::fcntl(programFd, F_DUPFD, 10) : -1;
  if (report < 0 || (programFd >= 0 && file < 0)) ::_exit(127);
  // With a program file it lands on 3 and the report on 4, and everything from 5 up is closed;
  // without one the report takes 3 and closing starts at 4. dup2 clears close-on-exec, so the
  // report's flag has to be set again.
  int next = 3;
  if (file >= 0 && ::dup2(file, next++) < 0) ::_exit(127);
  if (::dup2(report, next) < 0) ::_exit(127);
  ::fcntl(next, F_SETFD, FD_CLOEXEC);
  ::close_range(static_cast<unsigned>(next) + 1, ~0U, 0);
  // Runs after the descriptors are settled, so it finds only those kept above. Its errno goes to
  // the parent by the same pipe as a failed exec's.
  if (beforeExec) {
    if (const int cause = beforeExec(); cause != 0) {
      (void)!::write(next, &cause, sizeof cause);
      ::_exit(127);
    }
  }
  // Descriptor 3 stays open across the exec, which a script needs: its interpreter opens the
  // script through that descriptor.
  if (programFd >= 0) {
    ::fexecve(3, argv, envp);
  } else {
    ::execve(path.c_str(), argv, envp);
  }
  // Reached only when the exec failed, as one that succeeds does not return.
  const int cause = errno;
  (void)!::write(next, &cause, sizeof cause);
  ::_exit(127);
}

}  // namespace

std::optional<std::chrono::milliseconds> deadline::left() const {
  if (!at_) return std::nullopt;
  // Rounds up, so that 0.4 ms left gives 1 and not 0: a poll with 0 would return at once and a
  // loop would spin until the moment came.
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(*at_ - std::chrono::steady_clock::now()),
                  std::chrono::milliseconds(0));
}

deadline deadline::orSooner(const deadline& other) const {
  if (!at_) return other;
  if (!other.at_) return *this;
  return deadline(std::min(*at_, *other.at_));
}

error waitFor(std::vector<pollfd>& fds, const deadline& until) {
  const std::optional<std::chrono::milliseconds> left = until.left();
  // poll takes an int, so a long wait is cut to 1 << 30 ms, about 12 days, and returns early as if
  // woken. Callers must therefore look at their own condition again after each return. -1 waits
  // without limit.
  const int timeout = left ? static_cast<int>(std::min<std::int64_t>(left->count(), 1 << 30)) : -1;
  if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return callError("poll");
  return {};
}

error describeEnd(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return "signal: " + signalText(WTERMSIG(waitStatus));
  if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) != 0) {
    return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  }
  return {};
}

error childProcess::start(const childLaunch& launch, childProcess& made) {
  // Assigning an empty handle kills the child that made may still be running.
  made = childProcess();
  const bool program = !launch.body;
  std::string path;
  if (program) {
    // A program launch needs at least one argument; at() throws on an empty argv.
    const std::string& name = launch.argv.at(0);
    // With programFd the name is not searched for and serves only in messages.
    path = launch.programFd >= 0 || name.find('/') != std::string::npos ? name : lookPath(name);
    if (path.empty()) return "exec: \"" + name + "\": executable file not found in $PATH";
  }
  const std::vector<char*> argv = pointers(launch.argv);
  const std::vector<char*> envp = launch.environment ? pointers(*launch.environment) : std::vector<char*>{};

  int outputEnds[2] = {-1, -1};
  if (launch.collectOutput && ::pipe2(outputEnds, O_CLOEXEC) != 0) return callError("pipe");
  fileDescriptor reader(outputEnds[0]), writer(outputEnds[1]);
  int reportEnds[2] = {-1, -1};
  if (program && ::pipe2(reportEnds, O_CLOEXEC) != 0) return callError("pipe");
  fileDescriptor reportReader(reportEnds[0]), reportWriter(reportEnds[1]);
  const fileDescriptor devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull) return osError("open", "/dev/null", errno);

  // Taken before the fork, so that the child can tell whether its parent is still the same
  // process.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return callError("fork");
  if (pid == 0) {
    if (launch.ownProcessGroup) ::setpgid(0, 0);
    const int out = writer ? writer.get() : devNull.get();
    // A body's standard error goes to /dev/null. A program's goes along with its output, unless
    // dropStandardError is set: then to standardErrorFd if there is one, else to /dev/null. So
    // standardErrorFd has no effect without dropStandardError.
    const int err = !program || launch.dropStandardError
                        ? (program && launch.standardErrorFd >= 0 ? launch.standardErrorFd : devNull.get())
                        : out;
    if (::dup2(devNull.get(), STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
        (!launch.keepStandardError && ::dup2(err, STDERR_FILENO) < 0)) {
      ::_exit(127);
    }
    if (!program) {
      // A copy of this process, which ends with it: what it writes on standard
      // output is its report.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The parent may have died before prctl took effect, and then no death signal would ever
      // come; a changed parent pid shows it.
      if (::getppid() != parent) ::_exit(1);
      ::_exit(launch.body());
    }
    execChild(path, launch.programFd, argv.data(), launch.environment ? envp.data() : environ, reportWriter.get(),
              launch.beforeExec);
  }
  // The group is set from both sides, so that it exists before anyone signals it.
  if (launch.ownProcessGroup) ::setpgid(pid, pid);
  made.pid_ = pid;
  made.group_ = launch.ownProcessGroup;
  // By the system call itself: glibc 2.36 declares its wrapper for C only.
  made.exitFd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // The parent must give up its write end, or reading the output would never reach its end.
  writer.reset();
  if (reader) {
    const int flags = ::fcntl(reader.get(), F_GETFL);
    ::fcntl(reader.get(), F_SETFL, flags | O_NONBLOCK);
    made.output_ = std::move(reader);
  }
  if (program) {
    // Once this copy is closed, the child holds the last write end. A successful exec closes that
    // one, so the read below returns 0; a failed step delivers a whole int instead. Either way
    // start waits until the outcome is known.
    reportWriter.reset();
    int cause = 0;
    ssize_t n;
    while ((n = ::read(reportReader.get(), &cause, sizeof cause)) < 0 && errno == EINTR) {
    }
    if (n == sizeof cause) {
      (void)made.finish();  // its end is the failed exec, told below
      return "fork/exec " + path + ": " + errnoText(cause);
    }
  }
  return {};
}

childProcess::childProcess(childProcess&& other) noexcept { *this = std::move(other); }

childProcess& childProcess::operator=(childProcess&& other) noexcept {
  if (this != &other) {
    kill();
    ended();
    pid_ = other.pid_;
    ended_ = other.ended_;
    group_ = other.group_;
    status_ = other.status_;
    output_ = std::move(other.output_);
    exitFd_ = std::move(other.exitFd_);
    // Without this the moved-from handle would still count as running, and its destructor would
    // kill the child that has just changed hands.
    other.pid_ = -1;
  }
  return *this;
}

childProcess::~childProcess() {
  if (!running()) return;
  kill();
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
}

// Needs the non-blocking descriptor that start sets up, as it reads until nothing is left for now.
bool childProcess::pumpOutput(std::string& kept, std::size_t limit) {
  if (!output_) return true;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
    if (n > 0) {
      // Goes on reading past the limit, so that the child never blocks on a full pipe. With limit
      // 10 and 8 bytes kept, a read of 5 adds 2 and drops 3.
      const std::size_t room = kept.size() < limit ? limit - kept.size() : 0;
      kept.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    output_.reset();
    return true;
  }
}

bool childProcess::ended() {
  // A handle without a child counts as ended, so loops that wait for it stop.
  if (pid_ <= 0 || ended_) return true;
  pid_t done;
  while ((done = ::waitpid(pid_, &status_, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (done == 0) return false;
  ended_ = true;
  exitFd_.reset();
  return true;
}

error childProcess::finish(std::string* kept, std::size_t limit) {
  std::string dropped;
  // The output ends only when every process holding its write end has closed it, so a helper that
  // inherited it keeps this loop waiting even after the child itself is gone.
  while (output_) {
    std::vector<pollfd> ready = {{output_.get(), POLLIN, 0}};
    if (waitFor(ready, deadline::never())) break;
    pumpOutput(kept != nullptr ? *kept : dropped, kept != nullptr ? limit : 0);
  }
  return reap();
}

error childProcess::reap() {
  // The status is collected once; later calls tell the same end again.
  if (pid_ > 0 && !ended_) {
    while (::waitpid(pid_, &status_, 0) < 0) {
      if (errno != EINTR) return callError("wait");
    }
    ended_ = true;
    exitFd_.reset();
  }
  return end();
}

void childProcess::kill() { signal(SIGKILL); }

void childProcess::signal(int signal) {
  // Matters beyond tidiness: with pid_ at -1, ::kill would reach every process this one may
  // signal, and a reaped pid may already belong to another process.
  if (!running()) return;
  ::kill(group_ ? -pid_ : pid_, signal);
}

error becomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return callError("prctl");
  return {};
}

namespace {

// The processes whose parent is this one, read from /proc: a subreaper's
// adopted orphans are found only this way.
std::vector<pid_t> childrenOfThisProcess() {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Entries such as "self" or "." do not parse as a positive number and are passed over.
    if (pid <= 0 || *end != '\0') continue;
    const fileDescriptor stat(::open(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    char text[512];
    const ssize_t length = stat ? ::read(stat.get(), text, sizeof text - 1) : -1;
    // A process may vanish between the listing and the read; it is then simply left out.
    if (length <= 0) continue;
    text[length] = '\0';
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const char* afterName = std::strrchr(text, ')');
    char state = 0;
    long parent = 0;
    // For "42 (a) b) S 7 ..." the scan starts after the last parenthesis and finds state S and
    // parent 7.
    if (afterName != nullptr && std::sscanf(afterName + 1, " %c %ld", &state, &parent) == 2 && parent == self) {
      found.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace

void signalChildren(int signal) {
  for (const pid_t child : childrenOfThisProcess()) ::kill(child, signal);
}

void endAdopted() {
  // An orphan is handed to this process when its parent dies, so killing one
  // generation may bring in the next: look again until no child is left.
  for (int round = 0; round < 2000; ++round) {
    for (const pid_t child : childrenOfThisProcess()) ::kill(child, SIGKILL);
    pid_t reaped;
    // Waits for any child, so a childProcess still running in this process would lose its exit
    // status to this loop.
    while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
    }
    // ECHILD means no child is left at all; a result of 0 means some still live, and another round
    // follows after a millisecond.
    if (reaped < 0 && errno == ECHILD) return;
    ::usleep(1000);
  }
}

heldStopSignals::heldStopSignals() {
  sigemptyset(&held_);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held_, signal);
  // Blocking comes first: a signalfd receives only signals that are held back, and one left
  // unblocked would still take its usual effect.
  if (::sigprocmask(SIG_BLOCK, &held_, &before_) != 0) return;
  fd_.reset(::signalfd(-1, &held_, SFD_CLOEXEC | SFD_NONBLOCK));
}

heldStopSignals::~heldStopSignals() {
  // A stop signal that arrived but was never read from the descriptor is still pending, and takes
  // effect as soon as the old mask returns.
  fd_.reset();
  ::sigprocmask(SIG_SETMASK, &before_, nullptr);
}

void heldStopSignals::endBy(int signal) {
  ::signal(signal, SIG_DFL);
  // The default action is restored before unblocking, because a pending signal is delivered at
  // that very moment. A blocked signal would only stay pending after raise. The exit below is for
  // a signal that does not end the process, with the shell's customary status: 143 for SIGTERM,
  // which is 15.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

void closeMemory() { ::prctl(PR_SET_DUMPABLE, 0); }

error runProgram(const std::vector<std::string>& argv, std::string* output, bool outputOnly, std::string* errors) {
  childLaunch launch;
  launch.argv = argv;
  launch.collectOutput = output != nullptr;
  launch.dropStandardError = outputOnly;
  // A file in memory, which never fills up as a pipe nobody reads would.
  const fileDescriptor spilled(errors != nullptr ? ::memfd_create("stderr", MFD_CLOEXEC) : -1);
  launch.standardErrorFd = spilled.get();
  childProcess child;
  if (error failed = childProcess::start(launch, child)) return failed;
  // Keeps at most finish's default limit, 1 << 20 bytes, of the output; without output, what the
  // program writes goes to /dev/null.
  const error ended = child.finish(output);
  // The child wrote through the same open file, so the shared offset stands at the end of its text
  // and must go back to 0 before reading.
  if (spilled && ::lseek(spilled.get(), 0, SEEK_SET) == 0) (void)readAll(spilled.get(), *errors, "stderr", 1 << 16);
  return ended;
}

}  // namespace tavrel
