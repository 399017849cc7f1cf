#include "agent/channels/hook.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include "files/os.h"
#include "files/paths.h"
#include "files/sandbox.h"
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

// The supervisor's report, on its standard output: how the hook ended (a
// failure: its exit status or signal, or why it could not even start),
// whether its limit ended it, and the first bytes of its output.
int handBackHook(const error& ended, bool notStarted, bool timedOut, std::string output) {
  childReport report;
  report.failure = ended;
  report.notStarted = notStarted;
  report.timedOut = timedOut;
  report.output = std::move(output);
  return handBack(report);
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

// The supervision of one hook: its tree is ended at limit, when a stop
// signal comes (stop, a signalfd) and when the one who asked for it hangs up
// or asks to end (hangup, readable then; -1 for none), and its report goes to
// standard output. Its caller made this process a subreaper, so that it
// adopts whatever the hook leaves behind, even a process that left the
// hook's group (setsid), and nothing the hook started outlives it.
int supervise(const childLaunch& launch, std::chrono::milliseconds limit, int stop, int hangup) {
  childProcess hook;
  if (error failed = childProcess::start(launch, hook)) {
    return handBackHook(failed, true, false, "");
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
    std::vector<pollfd> ready = {
        {hook.outputFd(), POLLIN, 0}, {hook.exitFd(), POLLIN, 0}, {stop, POLLIN, 0}, {hangup, POLLIN, 0}};
    if (error failed = waitFor(ready, hook.exitFd() < 0 ? until.orSooner(deadline::in(lookAgain)) : until)) {
      // It can no longer watch the hook: ended, rather than left unwatched.
      endTree(hook);
      return handBackHook(failed, false, false, output);
    }
    if (ready[2].revents != 0 || ready[3].revents != 0) {
      endTree(hook);
      return 1;  // asked to stop: nobody waits for a report
    }
  }
  hook.pumpOutput(output, keptOutput);
  endAdopted();
  const error end = hook.end();
  return handBackHook(end, false, timedOut, output);
}

// The supervisor: a copy of the program between its caller and the hook.
int superviseHook(const childLaunch& launch, std::chrono::milliseconds limit, pid_t caller) {
  const fileDescriptor stop(stopSignals());
  if (::getppid() != caller) return 1;  // gone before it could ask
  (void)becomeSubreaper();  // without it, the hook's own group is still ended
  return supervise(launch, limit, stop.get(), -1);
}

// The system's hook in the service's confinement, as far as a process gives
// it to itself: what the unit's filter refuses is refused, and no new
// privileges; user, when given, is whom it runs as (a root supervisor's hook).
std::function<int()> confinedAsTheService(std::optional<serviceUser> user) {
  // Made here, so that what runs after the fork loads nothing.
  return [user, confined = serviceConfinement()]() -> int {
    if (user && becomeServiceUser(*user)) return errno != 0 ? errno : EPERM;
    (void)confined();
    return 0;
  };
}

// The hook host: what a root command hands it, and its answers. A request is
// "run", the limit in milliseconds and the number of arguments, then the
// arguments and the environment, each ended by a NUL byte, with the checked
// hook file beside it; anything else, or the command's end, asks it to end.
constexpr std::string_view runWord = "run";
constexpr std::string_view stopWord = "stop";

std::string encodeRequest(const childLaunch& launch, std::chrono::milliseconds limit) {
  std::string request;
  for (const std::string& part : {std::string(runWord), std::to_string(limit.count()), std::to_string(launch.argv.size())}) {
    request += part;
    request += '\0';
  }
  for (const std::string& part : launch.argv) request += part + '\0';
  for (const std::string& part : launch.environment.value_or(std::vector<std::string>{})) request += part + '\0';
  return request;
}

bool decodeRequest(std::string_view request, childLaunch& launch, std::chrono::milliseconds& limit) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at < request.size();) {
    const std::size_t end = request.find('\0', at);
    if (end == std::string_view::npos) return false;
    parts.emplace_back(request.substr(at, end - at));
    at = end + 1;
  }
  if (parts.size() < 3 || parts[0] != runWord) return false;
  const std::size_t arguments = std::strtoul(parts[2].c_str(), nullptr, 10);
  if (arguments == 0 || parts.size() < 3 + arguments) return false;
  limit = std::chrono::milliseconds(std::strtoll(parts[1].c_str(), nullptr, 10));
  launch.argv.assign(parts.begin() + 3, parts.begin() + 3 + static_cast<std::ptrdiff_t>(arguments));
  launch.environment.emplace(parts.begin() + 3 + static_cast<std::ptrdiff_t>(arguments), parts.end());
  return true;
}

// A /tmp and /var/tmp of the host's own, as the unit's PrivateTmp= gives the
// service one: in a mount namespace of its own, which its hook inherits.
bool ownTemporaryDirectories() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* dir : {"/tmp", "/var/tmp"}) {
    if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) return false;
  }
  return true;
}

// The host: a copy of a root command that stays root, so that the hook, run
// as the service user, can signal neither it nor anything it started.
int hostBody(int commandEnd, int requests, serviceUser user, pid_t caller) {
  ::close(commandEnd);
  const fileDescriptor stop(stopSignals());
  if (::getppid() != caller) return 1;
  (void)becomeSubreaper();
  (void)ownTemporaryDirectories();  // where the kernel refuses, the shared ones
  std::vector<pollfd> ready = {{requests, POLLIN, 0}, {stop.get(), POLLIN, 0}};
  if (waitFor(ready, deadline::never()) || ready[1].revents != 0) return 1;
  std::string request(1 << 16, '\0');
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec data{request.data(), request.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(requests, &message, MSG_CMSG_CLOEXEC);
  const cmsghdr* passed = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (passed == nullptr || passed->cmsg_type != SCM_RIGHTS) return 0;  // nothing to run
  int program = -1;
  std::memcpy(&program, CMSG_DATA(passed), sizeof program);
  const fileDescriptor file(program);
  request.resize(static_cast<std::size_t>(got));
  childLaunch launch;
  std::chrono::milliseconds limit{0};
  if (!decodeRequest(request, launch, limit)) return 1;
  launch.programFd = file.get();
  launch.collectOutput = true;
  launch.ownProcessGroup = true;
  launch.beforeExec = confinedAsTheService(user);
  return supervise(launch, limit, stop.get(), requests);
}

// The host of this process, when a root command made one: one hook at most.
struct hookHostProcess {
  childProcess process;
  std::shared_ptr<fileDescriptor> requests;

  ~hookHostProcess() {
    if (requests && *requests) (void)::send(requests->get(), stopWord.data(), stopWord.size(), MSG_NOSIGNAL);
    requests.reset();
    (void)process.reap();  // it ends as soon as it reads that
  }
};

std::unique_ptr<hookHostProcess>& hookHost() {
  static std::unique_ptr<hookHostProcess> host;
  return host;
}

// Hands the hook of launch to the host, which runs it and reports on its
// output; run receives the host as the run under way.
error runOnHost(const childLaunch& launch, std::chrono::milliseconds limit, std::chrono::milliseconds backstop,
                std::chrono::milliseconds grace, std::optional<channelRun>& run) {
  std::unique_ptr<hookHostProcess> host = std::move(hookHost());
  const std::string request = encodeRequest(launch, limit);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec data{const_cast<char*>(request.data()), request.size()};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* passed = CMSG_FIRSTHDR(&message);
  passed->cmsg_level = SOL_SOCKET;
  passed->cmsg_type = SCM_RIGHTS;
  passed->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(passed), &launch.programFd, sizeof(int));
  if (::sendmsg(host->requests->get(), &message, MSG_NOSIGNAL) < 0) return callError("sendmsg");
  const std::shared_ptr<fileDescriptor> requests = host->requests;
  host->requests.reset();
  run = channelRun::adopt(std::move(host->process), backstop, grace, [requests] {
    if (*requests) (void)::send(requests->get(), stopWord.data(), stopWord.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  });
  return {};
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
    return !cfg.hook.empty() && what.told.event != pushEvent::none;
  }

  error tell(const announcement& what, const config& cfg, logger&, std::optional<channelRun>& run) override {
    fileDescriptor file;
    if (error no = openHook(cfg.hook, file)) return no;
    event_ = eventWord(what.told.event);
    childLaunch launch;
    launch.argv = {cfg.hook, event_};
    // The file that was checked is the one run; the copy in the supervisor
    // stays open until the hook starts.
    launch.programFd = file.get();
    launch.environment =
        hookEnvironment(what, environmentOr("PATH", "/usr/local/bin:/usr/bin:/bin"), environmentOr("HOME", ""));
    launch.collectOutput = true;
    launch.ownProcessGroup = true;
    const std::chrono::milliseconds limit = limit_, grace =
        std::chrono::duration_cast<std::chrono::milliseconds>(hookEndGrace) + std::chrono::milliseconds(500);
    if (hookHost()) {
      if (error failed = runOnHost(launch, limit, limit_ + supervisorGrace, grace, run)) return named() + ": " + *failed;
      return {};
    }
    if (systemScope()) launch.beforeExec = confinedAsTheService(std::nullopt);
    const pid_t caller = ::getpid();
    if (error failed = channelRun::start([launch, limit, caller] { return superviseHook(launch, limit, caller); },
                                         limit_ + supervisorGrace, run, grace)) {
      return named() + ": " + *failed;
    }
    return {};
  }

  void told(const channelRun* run, const error& notStarted, logger& log) override {
    if (run == nullptr) {
      log.log("WARN", *notStarted);
      return;
    }
    const std::optional<childReport> report = reportIn(run->report());
    error failed;
    if (run->timedOut() || (report && report->timedOut)) {
      failed = "tempo esgotado: morto após " +
               std::to_string(std::chrono::ceil<std::chrono::seconds>(limit_).count()) + " s";
    } else if (report && report->notStarted) {
      log.log("WARN", named() + ": " + visibleText(report->failure.value_or("")));
      return;
    } else if (!report) {
      failed = "o supervisor do hook terminou sem relatório (" + run->end().value_or("exit status 0") + ")";
    } else {
      failed = report->failure;
    }
    const std::string level = failed ? "WARN" : "INFO";
    log.log(level, named() + ": " + (failed ? "erro (" + *failed + ")" : "ok"));
    std::string_view output = report ? std::string_view(report->output) : std::string_view();
    for (int i = 0; i < hookOutputLines && !output.empty(); ++i) {
      const std::size_t newline = output.find('\n');
      log.log(level, named() + ": saída: " + visibleText(output.substr(0, newline)));
      output = newline == std::string_view::npos ? std::string_view() : output.substr(newline + 1);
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

// The list the first family that gets through is on; "" for none.
std::string listOf(const verdict& v) {
  if (v.v4.where == standing::granted) return v.v4.list;
  return v.v6.where == standing::granted ? v.v6.list : std::string();
}

}  // namespace

std::vector<std::string> hookEnvironment(const announcement& what, std::string_view path, std::string_view home) {
  const verdict& v = what.told.is;
  const std::string list = listOf(v);
  // The first entry of those granted to lapse, or when the access lapsed.
  const std::int64_t expiresAt = what.told.event == pushEvent::expired ? lapsedAt(what.told)
                                                                       : expiriesOf(v, standing::granted).earliest;
  const bool failing = what.told.event == pushEvent::failed || what.told.event == pushEvent::expired;
  std::vector<std::string> variables = {
      "TAVREL_WL_EVENT=" + std::string(eventWord(what.told.event)),
      "TAVREL_WL_IPV4=" + addressOf(v.v4),
      "TAVREL_WL_IPV6=" + addressOf(v.v6),
      "TAVREL_WL_LIST=" + list,
      "TAVREL_WL_EXPIRES_AT=" + (expiresAt != 0 ? std::to_string(expiresAt) : std::string()),
      "TAVREL_WL_ERROR=" + (failing ? failedFamiliesText(v) : std::string()),
      "PATH=" + std::string(path),
      "HOME=" + std::string(home),
  };
  // The list this host's hook runs for, when it is a named one.
  if (!listName().empty()) variables.push_back("TAVREL_WL_LISTA=" + listName());
  return variables;
}

error checkHook(const std::string& path) {
  fileDescriptor file;
  return openHook(path, file);
}

std::unique_ptr<channel> hookChannel(std::chrono::milliseconds limit) { return std::make_unique<hookTeller>(limit); }

error startHookHost(const serviceUser& user) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return callError("socketpair");
  const fileDescriptor theirs(ends[1]);
  auto host = std::make_unique<hookHostProcess>();
  host->requests = std::make_shared<fileDescriptor>(ends[0]);
  childLaunch launch;
  launch.collectOutput = true;
  const pid_t caller = ::getpid();
  const int commandEnd = ends[0], hostEnd = ends[1];
  launch.body = [commandEnd, hostEnd, user, caller] { return hostBody(commandEnd, hostEnd, user, caller); };
  if (error failed = childProcess::start(launch, host->process)) {
    host->requests.reset();
    return failed;
  }
  hookHost() = std::move(host);
  return {};
}

}  // namespace tavrel
