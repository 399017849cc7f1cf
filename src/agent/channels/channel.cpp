/*
 * Carries a channel's work in a child process and its result back as text. handBack writes a
 * report as a JSON object on standard output, and reportIn decodes such text. A channelRun gathers
 * its child's output each time it is served and watches the time limit: a run that overstays is
 * first asked to end, if it has a grace, and then killed. Once a run is done, further calls to
 * serve or abandon change nothing.
 */
#include "agent/channels/channel.h"

#include <algorithm>
#include <csignal>
#include <unistd.h>

#include "files/json.h"
#include "files/os.h"

namespace tavrel {

// Fields at their default are left out, so a plain success carries only "done". Returns an exit
// status: 1 when the report could not be written, else 0.
int handBack(const childReport& report) {
  jsonWriter out(false);
  out.beginObject();
  out.key("done").boolean(!report.failure);
  if (report.failure) out.key("failure").string(*report.failure);
  if (report.id != 0) out.key("id").integer(report.id);
  if (report.notStarted) out.key("not_started").boolean(true);
  if (report.timedOut) out.key("timed_out").boolean(true);
  if (!report.output.empty()) out.key("output").string(report.output);
  out.endObject();
  return writeAll(STDOUT_FILENO, out.text(), "stdout") ? 1 : 0;
}

std::optional<childReport> reportIn(std::string_view text) {
  childReport report;
  std::optional<bool> done;
  std::string failure;
  // "done" is required: text that decodes but lacks it counts as no report, not as a failure.
  if (!decodeJsonObject(text, {{"done", &done}, {"failure", &failure}, {"id", &report.id},
                               {"not_started", &report.notStarted}, {"timed_out", &report.timedOut},
                               {"output", &report.output}}) ||
      !done) {
    return std::nullopt;
  }
  // Set even when no text came along, so "done": false is still a failure.
  if (!*done) report.failure = failure;
  return report;
}

namespace {

// A report is a few lines; anything more is cut.
constexpr std::size_t maxReport = 64 * 1024;

}  // namespace

announcement announcementOf(announcedBy who, const decision& told) {
  announcement made;
  made.who = who;
  made.told = told;
  return made;
}

announcement announcementOf(announcedBy who, const cycleReport& push, std::optional<std::int64_t> pushMilliseconds) {
  announcement made = announcementOf(who, push.told);
  made.what = announcement::kind::push;
  made.outcome = push.outcome;
  made.notSaved = push.notSaved;
  made.at = push.pushedAt;
  made.pushMilliseconds = pushMilliseconds;
  return made;
}

// The latest expiry among the lapsed families: 100 and 160 give 160. With none lapsed it is 0.
std::int64_t lapsedAt(const decision& told) {
  std::int64_t at = 0;
  for (addressFamily family : told.lapsed) at = std::max(at, told.was[family].expiresAt);
  return at;
}

error channelRun::start(std::function<int()> body, std::chrono::milliseconds limit, std::optional<channelRun>& run,
                        std::chrono::milliseconds grace) {
  channelRun made;
  childLaunch launch;
  launch.body = std::move(body);
  launch.collectOutput = true;
  launch.ownProcessGroup = true;
  if (error failed = childProcess::start(launch, made.child_)) return failed;
  made.limit_ = deadline::in(limit);
  made.grace_ = grace;
  // Filled in only once the child has started; on failure the caller's run is left as it was.
  run = std::move(made);
  return {};
}

channelRun channelRun::adopt(childProcess child, std::chrono::milliseconds limit, std::chrono::milliseconds grace,
                             std::function<void()> askToEnd) {
  channelRun made;
  made.child_ = std::move(child);
  made.limit_ = deadline::in(limit);
  made.grace_ = grace;
  made.askToEnd_ = std::move(askToEnd);
  return made;
}

void channelRun::askToEnd() {
  if (askToEnd_) {
    askToEnd_();
  } else {
    child_.signal(SIGTERM);
  }
}

deadline channelRun::due() const {
  // Once the run was asked to end, the end of its grace replaces the limit, which has passed or no
  // longer matters.
  const deadline next = killAt_ ? *killAt_ : limit_;
  // Without a descriptor that tells of its end, a look every few milliseconds.
  return exitFd() < 0 ? next.orSooner(deadline::in(lookAgain)) : next;
}

bool channelRun::serve() {
  if (done_) return true;
  child_.pumpOutput(report_, maxReport);
  if (child_.ended()) {
    // Pumped again after the end was seen, for what the child wrote between the first pump and its
    // exit.
    child_.pumpOutput(report_, maxReport);
    end_ = child_.end();
    // With a limit of 10 s and a grace of 2 s, the run is asked to end at 10 s and stopped at 12
    // s, if served then. Without a grace it is stopped at 10 s.
    done_ = true;
  } else if (killAt_ ? killAt_->passed() : limit_.passed()) {
    timedOut_ = true;
    if (!killAt_ && grace_.count() > 0) {
      askToEnd();
      killAt_ = deadline::in(grace_);
    } else {
      stopNow();
    }
  }
  return done_;
}

void channelRun::abandon() {
  if (done_) return;
  timedOut_ = true;
  // A run already in its grace is not asked twice and gets only the time it has left.
  if (grace_.count() > 0 && !killAt_) {
    askToEnd();
    killAt_ = deadline::in(grace_);
  }
  // Waits out the grace for the run to clean up, then kills what is left.
  while (!child_.ended() && killAt_ && !killAt_->passed()) {
    std::vector<pollfd> fds = {{child_.exitFd(), POLLIN, 0}};
    (void)waitFor(fds, due());
  }
  stopNow();
}

void channelRun::stopNow() {
  // A run this process cannot kill was asked to end, and ends by itself.
  if (askToEnd_) askToEnd_();
  child_.kill();
  // Reaped after the kill, so that no zombie stays behind and end_ holds how the child ended.
  end_ = child_.reap();
  done_ = true;
}

}  // namespace tavrel
