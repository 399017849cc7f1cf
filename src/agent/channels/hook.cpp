#include "agent/channels/hook.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/os.h"
#include "files/text.h"

namespace tavrel {

namespace {

constexpr std::size_t keptOutput = 4096;
// What the supervisor needs beyond the hook's own limit to end it and report.
constexpr std::chrono::seconds supervisorGrace{3};

std::string environmentOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : std::string(fallback);
}

error refused(std::string why) { return "hook recusado: " + why; }

// The hook as it may be run: open, without following a link into another
// user's hands, and checked on the file that will run.
error openHook(const std::string& path, fileDescriptor& file) {
  if (path.empty() || path.front() != '/') {
    return refused("o caminho precisa ser absoluto: " + quoteText(path) + " (comece-o com /)");
  }
  // The system's program runs only what root alone can change: neither
  // another user nor the service user itself may choose what it runs.
  const bool system = systemScope();
  if (system) {
    std::optional<unsafePlace> unsafe;
    if (error failed = findUnsafeForRoot(path, unsafe)) return refused(*failed);
    if (unsafe) {
      return refused(unsafe->path + " " + unsafe->why +
                     "; o serviço do sistema só roda um hook que só o root pode alterar (corrija com: chown root:root " +
                     unsafe->path + " && chmod go-w " + unsafe->path + ")");
    }
  }
  struct stat info {};
  if (const error failed = openRegularFile(AT_FDCWD, path, O_PATH, 0, file, path, &info)) {
    const int cause = errno;
    if (info.st_mode != 0) return refused(path + " não é um arquivo comum");
    if (cause == ENOENT) return refused(path + " não existe (confira o caminho em hook =)");
    if (cause == EACCES) return refused(path + " não pode ser lido: sem permissão");
    return refused(*failed);
  }
  const uid_t me = ::geteuid();
  if (info.st_uid != 0 && (system || info.st_uid != me)) {
    return refused(path + " pertence ao usuário " + userName(info.st_uid) + " (corrija com: sudo chown " +
                   userName(me) + " " + path + ")");
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refused(path + " pode ser alterado por outros usuários (corrija com: chmod go-w " + path + ")");
  }
  return {};
}

// The supervisor's report, on its standard output: "end <how it ended>" or
// "start <why it could not start>", then "1" when the limit ended it, then
// the first bytes of its output.
std::string supervisorReport(std::string_view how, bool timedOut, std::string_view output) {
  std::string report(how);
  report += timedOut ? "\n1\n" : "\n0\n";
  report += output;
  return report;
}

// Ends the hook and everything it started: asked with SIGTERM, then killed,
// with whatever is left of its tree, hookEndGrace later.
void endTree(childProcess& hook) {
  hook.signal(SIGTERM);
  signalChildren(SIGTERM);  // those that left its group and were adopted
  const deadline killAt = deadline::in(hookEndGrace);
  while (!hook.ended() && !killAt.passed()) {
    std::vector<pollfd> fds = {{hook.exitFd(), POLLIN, 0}};
    (void)waitFor(fds, hook.exitFd() < 0 ? killAt.orSooner(deadline::in(lookAgain)) : killAt);
  }
  hook.kill();
  (void)hook.reap();  // how it ended is told by whoever ended it
  endAdopted();
}

// The signals that ask the supervisor to end the hook, taken through a
// descriptor; -1 when none could be had (the default effect then ends it).
int stopSignals() {
  sigset_t asked;
  sigemptyset(&asked);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&asked, signal);
  if (::sigprocmask(SIG_BLOCK, &asked, nullptr) != 0) return -1;
  const int fd = ::signalfd(-1, &asked, SFD_CLOEXEC | SFD_NONBLOCK);
  // The program that started it may die without a word (SIGKILL): the kernel
  // then asks in its place. Set here, after any change of identity, which
  // would clear it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  return fd;
}

// The supervisor: a copy of the program between its caller and the hook. It
// adopts whatever the hook leaves behind, so that nothing the hook started
// outlives it, even a process that left the hook's group (setsid).
int superviseHook(const childLaunch& launch, std::chrono::milliseconds limit, pid_t caller) {
  const fileDescriptor stop(stopSignals());
  if (::getppid() != caller) return 1;  // gone before it could ask
  (void)becomeSubreaper();  // without it, the hook's own group is still ended
  childProcess hook;
  if (error failed = childProcess::start(launch, hook)) {
    return writeAll(STDOUT_FILENO, supervisorReport("start " + *failed, false, ""), "stdout") ? 1 : 0;
  }
  const deadline until = deadline::in(limit);
  std::string output;
  bool timedOut = false;
  while (!hook.ended()) {
    hook.pumpOutput(output, keptOutput);
    if (until.passed()) {
      timedOut = true;
      endTree(hook);
      break;
    }
    std::vector<pollfd> ready = {{hook.outputFd(), POLLIN, 0}, {hook.exitFd(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    if (error failed = waitFor(ready, hook.exitFd() < 0 ? until.orSooner(deadline::in(lookAgain)) : until)) {
      // It can no longer watch the hook: ended, rather than left unwatched.
      endTree(hook);
      return writeAll(STDOUT_FILENO, supervisorReport("end " + *failed, false, output), "stdout") ? 1 : 0;
    }
    if (ready[2].revents != 0) {
      endTree(hook);
      return 1;  // asked to stop: nobody waits for a report
    }
  }
  hook.pumpOutput(output, keptOutput);
  endAdopted();
  const error end = hook.end();
  return writeAll(STDOUT_FILENO, supervisorReport("end " + end.value_or(""), timedOut, output), "stdout") ? 1 : 0;
}

class hookTeller : public channel {
 public:
  explicit hookTeller(std::chrono::milliseconds limit) : limit_(limit) {}

  std::string_view name() const override { return "hook"; }

  std::optional<std::pair<std::string, std::string>> setting(const config& cfg) const override {
    return std::pair{std::string("hook"), cfg.hook.empty() ? std::string("nenhum") : cfg.hook};
  }

  error refusal(const config& cfg) const override { return cfg.hook.empty() ? error{} : checkHook(cfg.hook); }

  bool wanted(const announcement& what, const config& cfg) const override {
    return !cfg.hook.empty() && what.event != pushEvent::none;
  }

  error tell(const announcement& what, const config& cfg, logger&, std::optional<channelRun>& run) override {
    fileDescriptor file;
    if (error no = openHook(cfg.hook, file)) return no;
    event_ = eventWord(what.event);
    childLaunch launch;
    launch.argv = {cfg.hook, event_};
    // The file that was checked is the one run; the copy in the supervisor
    // stays open until the hook starts.
    launch.programFd = file.get();
    launch.environment =
        hookEnvironment(what, environmentOr("PATH", "/usr/local/bin:/usr/bin:/bin"), environmentOr("HOME", ""));
    launch.collectOutput = true;
    launch.ownProcessGroup = true;
    const std::chrono::milliseconds limit = limit_;
    const pid_t caller = ::getpid();
    channelRun started;
    if (error failed = channelRun::start([launch, limit, caller] { return superviseHook(launch, limit, caller); },
                                         limit_ + supervisorGrace, started,
                                         std::chrono::duration_cast<std::chrono::milliseconds>(hookEndGrace) +
                                             std::chrono::milliseconds(500))) {
      return named() + ": " + *failed;
    }
    run = std::move(started);
    return {};
  }

  void told(const channelRun* run, const error& notStarted, logger& log) override {
    if (run == nullptr) {
      log.log("WARN", *notStarted);
      return;
    }
    std::string_view report = run->report();
    const auto line = [&report] {
      const std::size_t newline = report.find('\n');
      const std::string_view taken = report.substr(0, newline);
      report = newline == std::string_view::npos ? std::string_view() : report.substr(newline + 1);
      return taken;
    };
    const std::string_view how = line();
    const bool timedOut = line() == "1";
    error failed;
    if (run->timedOut() || timedOut) {
      failed = "tempo esgotado: morto após " +
               std::to_string(std::chrono::ceil<std::chrono::seconds>(limit_).count()) + " s";
    } else if (how.rfind("start ", 0) == 0) {
      log.log("WARN", named() + ": " + visibleText(how.substr(6)));
      return;
    } else if (how.rfind("end ", 0) != 0) {
      failed = "o supervisor do hook terminou sem relatório (" + run->end().value_or("exit status 0") + ")";
    } else if (how.size() > 4) {
      failed = std::string(how.substr(4));
    }
    const std::string level = failed ? "WARN" : "INFO";
    log.log(level, named() + ": " + (failed ? "erro (" + *failed + ")" : "ok"));
    for (int i = 0; i < hookOutputLines && !report.empty(); ++i) {
      log.log(level, named() + ": saída: " + visibleText(line()));
    }
  }

 private:
  // The hook of the event, named so that the event's word is not read as
  // the verdict: hook "falhou": ok.
  std::string named() const { return "hook \"" + event_ + "\""; }

  std::chrono::milliseconds limit_;
  std::string event_;  // of the run under way: the announcer runs one at a time
};

// The address of a family that gets through; "" otherwise.
std::string addressOf(const familyVerdict& family) {
  return family.where == standing::granted ? family.address : std::string();
}

}  // namespace

std::vector<std::string> hookEnvironment(const announcement& what, std::string_view path, std::string_view home) {
  const verdict& v = what.is;
  std::string list;
  std::int64_t expiresAt = 0;
  for (const familyVerdict* family : {&v.v4, &v.v6}) {
    if (family->where != standing::granted) continue;
    if (list.empty()) list = family->list;
    if (family->expiresAt != 0 && (expiresAt == 0 || family->expiresAt < expiresAt)) expiresAt = family->expiresAt;
  }
  if (what.event == pushEvent::expired) expiresAt = what.at;
  const bool failing = what.event == pushEvent::failed || what.event == pushEvent::expired;
  return {
      "TAVREL_WL_EVENT=" + std::string(eventWord(what.event)),
      "TAVREL_WL_IPV4=" + addressOf(v.v4),
      "TAVREL_WL_IPV6=" + addressOf(v.v6),
      "TAVREL_WL_LIST=" + list,
      "TAVREL_WL_EXPIRES_AT=" + (expiresAt != 0 ? std::to_string(expiresAt) : std::string()),
      "TAVREL_WL_ERROR=" + (failing ? failedFamiliesText(v) : std::string()),
      "PATH=" + std::string(path),
      "HOME=" + std::string(home),
  };
}

error checkHook(const std::string& path) {
  fileDescriptor file;
  return openHook(path, file);
}

std::unique_ptr<channel> hookChannel(std::chrono::milliseconds limit) { return std::make_unique<hookTeller>(limit); }

}  // namespace tavrel
