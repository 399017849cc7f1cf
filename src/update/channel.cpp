/*
 * Runs a body in a child process under a deadline that is looked at only inside serve, so the
 * owner must keep calling it until it returns true.
 */
#include "update/channel.h"

namespace tavrel {

namespace {

// A report is a few lines; anything more is cut.
constexpr std::size_t maxReport = 64 * 1024;

}  // namespace

error channelRun::start(std::function<int()> body, std::chrono::milliseconds limit, channelRun& made) {
  made = channelRun();
  childLaunch launch;
  launch.body = std::move(body);
  launch.collectOutput = true;
  launch.ownProcessGroup = true;
  if (error failed = childProcess::start(launch, made.child_)) return failed;
  made.deadline_ = std::chrono::steady_clock::now() + limit;
  return {};
}

bool channelRun::serve() {
  if (done_) return true;
  child_.pumpOutput(report_, maxReport);
  if (child_.ended()) {
    // The child may have written between the first pump and its exit; without this second one the
    // report could lose its tail.
    child_.pumpOutput(report_, maxReport);
    end_ = child_.end();
    done_ = true;
  } else if (std::chrono::steady_clock::now() >= deadline_) {
    abandon();
  }
  return done_;
}

void channelRun::abandon() {
  if (done_) return;
  child_.kill();
  end_ = child_.reap();
  timedOut_ = done_ = true;
}

}  // namespace tavrel
