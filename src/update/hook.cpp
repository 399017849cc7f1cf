#include "update/hook.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/os.h"
#include "files/text.h"

namespace tavrel {

namespace {

constexpr std::size_t keptOutput = 4096;
// What the supervisor needs beyond the hook's own limit to clean up and report.
constexpr std::chrono::seconds supervisorGrace{3};

std::string environmentOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : std::string(fallback);
}

error refused(std::string why) { return "hook recusado: " + why; }

// The hook as it may be run: open, without following a link into another
// user's hands, and checked on the file that will run.
error openHook(const std::string& path, fileDescriptor& file) {
  if (path.empty() || path.front() != '/') return refused("o caminho precisa ser absoluto: " + quoteText(path));
  const bool root = runningAsRoot();
  if (root) {
    std::optional<unsafePlace> unsafe;
    if (error failed = findUnsafeForRoot(path, unsafe)) return refused(*failed);
    if (unsafe) return refused(unsafe->path + " " + unsafe->why + "; como root, só roda um hook que só o root pode alterar");
  }
  struct stat info {};
  if (error failed = openRegularFile(AT_FDCWD, path, O_PATH, 0, file, path, &info)) return refused(*failed);
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    return refused(path + " pertence ao usuário " + std::to_string(info.st_uid));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refused(path + " pode ser alterado por outros usuários (corrija com: chmod go-w " + path + ")");
  }
  return {};
}

// The supervisor's report, on its standard output: "end <how it ended>" or
// "start <why it could not start>", then "1" when the limit killed it, then
// the first bytes of its output.
std::string supervisorReport(std::string_view how, bool timedOut, std::string_view output) {
  std::string report(how);
  report += timedOut ? "\n1\n" : "\n0\n";
  report += output;
  return report;
}

// The supervisor: a copy of the program between its caller and the hook. It
// adopts whatever the hook leaves behind, so that nothing the hook started
// outlives it, even a process that left the hook's group (setsid).
int superviseHook(const childLaunch& launch, std::chrono::milliseconds limit) {
  (void)becomeSubreaper();  // without it, the hook's own group is still killed
  childProcess hook;
  if (error failed = childProcess::start(launch, hook)) {
    return writeAll(STDOUT_FILENO, supervisorReport("start " + *failed, false, ""), "stdout") ? 1 : 0;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string output;
  bool timedOut = false;
  while (!hook.ended()) {
    hook.pumpOutput(output, keptOutput);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      hook.kill();
      (void)hook.reap();  // how it ended is the time limit, told below
      timedOut = true;
      break;
    }
    pollfd ready[2] = {{hook.outputFd(), POLLIN, 0}, {hook.exitFd(), POLLIN, 0}};
    // Without a descriptor that tells of its end, a look every few milliseconds.
    const auto wait = hook.exitFd() < 0 ? std::min<std::int64_t>(left.count(), 20) : left.count();
    ::poll(ready, 2, static_cast<int>(wait));
  }
  hook.pumpOutput(output, keptOutput);
  endAdopted();
  const error end = hook.end();
  return writeAll(STDOUT_FILENO, supervisorReport("end " + end.value_or(""), timedOut, output), "stdout") ? 1 : 0;
}

class hookTeller : public channel {
 public:
  explicit hookTeller(std::chrono::milliseconds limit) : limit_(limit) {}

  bool wanted(const config& cfg, announcedBy, const eventFacts& facts) const override {
    return !cfg.hook.empty() && facts.event != pushEvent::none;
  }

  error refusal(const config& cfg) const override { return cfg.hook.empty() ? error{} : checkHook(cfg.hook); }

  error start(const config& cfg, const eventFacts& facts, channelRun& run) override {
    fileDescriptor file;
    if (error no = openHook(cfg.hook, file)) return no;
    event_ = eventWord(facts.event);
    childLaunch launch;
    launch.argv = {cfg.hook, event_};
    // The file that was checked is the one run; the copy in the supervisor
    // stays open until the hook starts.
    launch.programFd = file.get();
    launch.environment =
        hookEnvironment(facts, environmentOr("PATH", "/usr/local/bin:/usr/bin:/bin"), environmentOr("HOME", ""));
    launch.collectOutput = true;
    launch.ownProcessGroup = true;
    const std::chrono::milliseconds limit = limit_;
    if (error failed = channelRun::start([launch, limit] { return superviseHook(launch, limit); },
                                         limit_ + supervisorGrace, run)) {
      return named() + ": " + *failed;
    }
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

}  // namespace

std::vector<std::string> hookEnvironment(const eventFacts& facts, std::string_view path, std::string_view home) {
  return {
      "TAVREL_WL_EVENT=" + std::string(eventWord(facts.event)),
      "TAVREL_WL_IPV4=" + facts.ipv4,
      "TAVREL_WL_IPV6=" + facts.ipv6,
      "TAVREL_WL_LIST=" + facts.list,
      "TAVREL_WL_EXPIRES_AT=" + (facts.expiresAt != 0 ? std::to_string(facts.expiresAt) : std::string()),
      "TAVREL_WL_ERROR=" + facts.error,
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
