#include "update/hook.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/text.h"

namespace tavrel {

namespace {

constexpr std::size_t keptOutput = 4096;

std::string environmentOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : std::string(fallback);
}

error refused(std::string why) { return "hook recusado: " + why; }

// The hook as it may be run: open, without following a link into another
// user's hands, and checked on the file that will run.
error openHook(const std::string& path, fileDescriptor& file) {
  if (path.empty() || path.front() != '/') return refused("o caminho precisa ser absoluto: " + quoteText(path));
  const bool root = ::geteuid() == 0;
  if (root) {
    std::optional<unsafePlace> unsafe;
    if (error failed = findUnsafeForRoot(path, unsafe)) return refused(*failed);
    if (unsafe) return refused(unsafe->path + " " + unsafe->why + "; como root, só roda um hook que só o root pode alterar");
  }
  file.reset(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!file) return refused(osError("open", path, errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return refused(osError("stat", path, errno));
  if (!S_ISREG(info.st_mode)) return refused(path + " não é um arquivo comum");
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    return refused(path + " pertence ao usuário " + std::to_string(info.st_uid));
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refused(path + " pode ser alterado por outros usuários (corrija com: chmod go-w " + path + ")");
  }
  return {};
}

}  // namespace

eventFacts factsOfCycle(pushEvent event, const cycleOutcome& outcome) {
  const pushResult& v4 = outcome.v4.record;
  const pushResult& v6 = outcome.v6.record;
  eventFacts facts;
  facts.event = event;
  if (v4.OK) facts.ipv4 = v4.IP;
  if (v6.OK) facts.ipv6 = v6.IP;
  facts.list = v4.OK ? v4.List : v6.OK ? v6.List : "";
  facts.expiresAt = grantOf(v4, v6).earliest;
  if (event == pushEvent::failed) facts.error = failureText(v4, v6);
  return facts;
}

eventFacts factsOfLapse(const state& record) {
  eventFacts facts;
  facts.event = pushEvent::expired;
  facts.expiresAt = record.GrantedUntil;
  facts.error = failureText(record.V4, record.V6);
  return facts;
}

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

error hookRun::start(const std::string& path, const eventFacts& facts, std::chrono::milliseconds limit,
                     hookRun& made) {
  fileDescriptor file;
  if (error no = openHook(path, file)) return no;
  made.event_ = eventWord(facts.event);
  made.limit_ = limit;
  childLaunch launch;
  launch.argv = {path, made.event_};
  launch.programFd = file.get();
  launch.environment =
      hookEnvironment(facts, environmentOr("PATH", "/usr/local/bin:/usr/bin:/bin"), environmentOr("HOME", ""));
  launch.collectOutput = true;
  launch.ownProcessGroup = true;
  if (error failed = childProcess::start(launch, made.child_)) return "hook " + made.event_ + ": " + *failed;
  made.deadline_ = std::chrono::steady_clock::now() + limit;
  return {};
}

bool hookRun::serve() {
  if (done_) return true;
  child_.pumpOutput(output_, keptOutput);
  if (child_.ended()) {
    child_.pumpOutput(output_, keptOutput);
    done_ = true;
  } else if (std::chrono::steady_clock::now() >= deadline_) {
    child_.kill();
    child_.pumpOutput(output_, keptOutput);
    while (!child_.ended()) ::usleep(1000);
    timedOut_ = done_ = true;
  }
  return done_;
}

std::vector<std::pair<std::string, std::string>> hookRun::report() const {
  std::vector<std::pair<std::string, std::string>> lines;
  const error failed = timedOut_ ? error("tempo esgotado: morto após " +
                                        std::to_string(std::chrono::ceil<std::chrono::seconds>(limit_).count()) + " s")
                                 : child_.end();
  const std::string level = failed ? "WARN" : "INFO";
  lines.emplace_back(level, "hook " + event_ + ": " + (failed ? "falhou (" + *failed + ")" : "ok"));
  std::string_view rest = output_;
  for (int i = 0; i < hookOutputLines && !rest.empty(); ++i) {
    const std::size_t newline = rest.find('\n');
    lines.emplace_back(level, "hook " + event_ + ": saída: " + visibleText(rest.substr(0, newline)));
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
  }
  return lines;
}

void runHook(const std::string& path, const eventFacts& facts, std::chrono::milliseconds limit, logger& log) {
  if (facts.event == pushEvent::none || path.empty()) return;
  hookRun run;
  if (error no = hookRun::start(path, facts, limit, run)) {
    log.log("WARN", *no);
    return;
  }
  while (!run.serve()) {
    pollfd ready[2] = {{run.outputFd(), POLLIN, 0}, {run.exitFd(), POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(run.deadline() - std::chrono::steady_clock::now());
    // Without a descriptor that tells of the end, a look every few milliseconds.
    const int timeout = run.exitFd() < 0 ? 20 : static_cast<int>(std::max<std::int64_t>(0, left.count()));
    ::poll(ready, 2, timeout);
  }
  for (const auto& [level, message] : run.report()) log.log(level, message);
}

}  // namespace tavrel
