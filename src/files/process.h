// Child processes: the agent's push cycles, hooks and systemctl. Each runs with
// standard input on /dev/null and its output on a pipe of ours or on
// /dev/null, and is killed and reaped when its handle goes away.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <csignal>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "error.h"
#include "files/os.h"

namespace tavrel {

// A moment on the steady clock by which something must be over.
class deadline {
 public:
  static deadline in(std::chrono::milliseconds span) { return deadline(std::chrono::steady_clock::now() + span); }
  static deadline never() { return deadline(std::nullopt); }
  bool passed() const { return at_ && std::chrono::steady_clock::now() >= *at_; }
  // What is left, never below 0; none for never.
  std::optional<std::chrono::milliseconds> left() const;
  // The sooner of the two.
  deadline orSooner(const deadline& other) const;

 private:
  explicit deadline(std::optional<std::chrono::steady_clock::time_point> at) : at_(at) {}
  std::optional<std::chrono::steady_clock::time_point> at_;
};

// The one wait of the program's own loops: until one of fds is ready (an
// entry of -1 is passed over) or until is over. A signal that interrupts it
// counts as a wake. Fails only when poll itself does.
error waitFor(std::vector<pollfd>& fds, const deadline& until);

// How often a child is looked at when no descriptor tells of its end (a
// kernel without pidfd_open).
inline constexpr std::chrono::milliseconds lookAgain{20};

struct childLaunch {
  // What the child runs: body, in a copy of this process, whose return is the
  // exit status; or else the program argv[0] (searched in PATH when it holds
  // no slash) with the arguments argv, or the program file open at programFd.
  // A program starts with no signal blocked, every signal at its default,
  // and no descriptor of ours but its standard three.
  std::function<int()> body;
  std::vector<std::string> argv;
  int programFd = -1;
  std::optional<std::vector<std::string>> environment;  // "NAME=value"; else ours
  bool collectOutput = false;  // standard output and error on a pipe we read
  bool keepStandardError = false;  // a body's standard error stays ours, for a person at a terminal
  bool dropStandardError = false;  // a program's standard error goes to /dev/null, not with its output
  int standardErrorFd = -1;        // else, when set, a program's standard error goes there
  bool ownProcessGroup = false;  // killed as a group, helpers it started too
  // Run in the child right before the program starts, once its descriptors
  // are set: a change of user, a confinement. Its non-zero return is the
  // errno that ends the child, as a failed exec would.
  std::function<int()> beforeExec;
};

// How a child ended, in the program's one wording: nothing for exit status 0,
// else "exit status N" or "signal: killed".
error describeEnd(int waitStatus);

class childProcess {
 public:
  static error start(const childLaunch& launch, childProcess& made);

  childProcess() = default;
  childProcess(childProcess&& other) noexcept;
  childProcess& operator=(childProcess&& other) noexcept;
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;
  ~childProcess();

  bool running() const { return pid_ > 0 && !ended_; }
  // The read end of its output, non-blocking; -1 when not collected.
  int outputFd() const { return output_.get(); }
  // Ready to read once the child has ended; -1 when the system cannot tell.
  int exitFd() const { return exitFd_.get(); }

  // Reads what the output holds now, keeping at most limit bytes in kept and
  // dropping the rest. True once the output has ended.
  bool pumpOutput(std::string& kept, std::size_t limit);
  // Reaps the child if it has ended, without waiting. True once it has.
  bool ended();
  // Waits for the child to end, reading its output meanwhile as pumpOutput does,
  // then tells how it ended.
  error finish(std::string* kept = nullptr, std::size_t limit = 1 << 20);
  // Waits for the child to end without reading its output (after kill(), say),
  // then tells how it ended.
  error reap();
  // How the child ended; call after ended(), finish() or reap().
  error end() const { return describeEnd(status_); }
  // Kills it (its group, when it has one) at once.
  void kill();
  // Sends it (its group, when it has one) signal.
  void signal(int signal);

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  bool group_ = false;
  int status_ = 0;
  fileDescriptor output_;
  fileDescriptor exitFd_;
};

// Makes this process the reaper of every process its children leave behind
// (a child subreaper), so that endAdopted() can find them.
error becomeSubreaper();
// Sends signal to every child this process has, the orphans it adopted as a
// subreaper included.
void signalChildren(int signal);
// Kills every child this process has, the orphans it adopted as a subreaper
// included, and reaps them, until none is left. Bounded: a tree that goes on
// forking faster than it is killed is left after a few seconds.
void endAdopted();

// SIGINT, SIGTERM and SIGHUP held back from their default effect while this
// lives, and taken through a descriptor instead, so that a command can end
// what it started before it ends itself.
class heldStopSignals {
 public:
  heldStopSignals();
  ~heldStopSignals();
  heldStopSignals(const heldStopSignals&) = delete;
  heldStopSignals& operator=(const heldStopSignals&) = delete;

  // A signalfd for the three; -1 when none could be had.
  int fd() const { return fd_.get(); }
  // Ends the process as signal would have ended it.
  [[noreturn]] static void endBy(int signal);

 private:
  sigset_t held_{};
  sigset_t before_{};
  fileDescriptor fd_;
};

// Closes this process's memory to every process of the same user: no
// /proc/<pid>/mem, no ptrace, no core file. Every command may hold the
// token; a program it runs (a hook) starts open again, as exec makes it.
void closeMemory();

// Runs a program to its end: its failure as describeEnd words it, or the reason
// it could not start. When output is given, standard output and error are
// collected there; with outputOnly, standard output alone (its error goes
// to errors when given, else to /dev/null).
error runProgram(const std::vector<std::string>& argv, std::string* output, bool outputOnly = false,
                 std::string* errors = nullptr);

}  // namespace tavrel
