#include "update/push_cycle.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/local_time.h"
#include "files/state_file.h"
#include "files/text.h"
#include "update/push_family.h"

namespace tavrel {

namespace {

void putInteger(std::string& out, std::uint64_t value) {
  char bytes[8];
  std::memcpy(bytes, &value, sizeof bytes);
  out.append(bytes, sizeof bytes);
}

bool takeInteger(std::string_view& in, std::uint64_t& value) {
  if (in.size() < 8) return false;
  std::memcpy(&value, in.data(), 8);
  in.remove_prefix(8);
  return true;
}

void putText(std::string& out, const std::string& text) {
  putInteger(out, text.size());
  out += text;
}

bool takeText(std::string_view& in, std::string& text) {
  std::uint64_t length = 0;
  if (!takeInteger(in, length) || length > in.size()) return false;
  text.assign(in.substr(0, length));
  in.remove_prefix(length);
  return true;
}

void putResult(std::string& out, const pushResult& result) {
  putInteger(out, result.OK ? 1 : 0);
  putText(out, result.IP);
  putText(out, result.List);
  putText(out, result.Label);
  putInteger(out, static_cast<std::uint64_t>(result.ExpiresAt));
  putText(out, result.Error);
}

bool takeResult(std::string_view& in, pushResult& result) {
  std::uint64_t ok = 0, expiresAt = 0;
  if (!takeInteger(in, ok) || !takeText(in, result.IP) || !takeText(in, result.List) ||
      !takeText(in, result.Label) || !takeInteger(in, expiresAt) || !takeText(in, result.Error)) {
    return false;
  }
  result.OK = ok != 0;
  result.ExpiresAt = static_cast<std::int64_t>(expiresAt);
  return true;
}

pushPair requestBoth(std::string_view url, std::string_view token) {
  const pushSession session;
  pushPair pair;
  pair.v4 = pushFamily(url, token, familyV4, &session, &pair.reply4);
  pair.v6 = pushFamily(url, token, familyV6, &session, &pair.reply6);
  return pair;
}

pushPair bothFailed(const std::string& why) {
  pushPair pair;
  pair.v4.Error = pair.v6.Error = why;
  return pair;
}

std::string describeEnd(int status) {
  if (WIFSIGNALED(status)) return "sinal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(WEXITSTATUS(status));
}

// The two records as the child hands them over, and back.
void putReply(std::string& out, const serverReply& reply) {
  putInteger(out, static_cast<std::uint64_t>(reply.status));
  putInteger(out, static_cast<std::uint64_t>(reply.retryAfter));
}

bool takeReply(std::string_view& in, serverReply& reply) {
  std::uint64_t status = 0, retryAfter = 0;
  if (!takeInteger(in, status) || !takeInteger(in, retryAfter)) return false;
  reply = {static_cast<long>(status), static_cast<std::int64_t>(retryAfter)};
  return true;
}

std::string encodePushPair(const pushPair& pair) {
  std::string out;
  putResult(out, pair.v4);
  putResult(out, pair.v6);
  putReply(out, pair.reply4);
  putReply(out, pair.reply6);
  return out;
}

bool decodePushPair(std::string_view data, pushPair& pair) {
  return takeResult(data, pair.v4) && takeResult(data, pair.v6) && takeReply(data, pair.reply4) &&
         takeReply(data, pair.reply6) && data.empty();
}

}  // namespace

pushRequests::pushRequests(std::string_view url, std::string_view token, pushWhere where) {
  int ends[2];
  if (where == pushWhere::inThisProcess || ::pipe2(ends, O_CLOEXEC) != 0) {
    inProcess_ = requestBoth(url, token);
    return;
  }
  reader_.reset(ends[0]);
  fileDescriptor writer(ends[1]);
  child_ = ::fork();
  if (child_ < 0) {
    reader_.reset();
    inProcess_ = requestBoth(url, token);
    return;
  }
  if (child_ == 0) {
    reader_.reset();
    const pushPair pair = requestBoth(url, token);
    const bool written = !writeAll(writer.get(), encodePushPair(pair), "pipe");
    // Closed before exiting, so the parent goes on while this process is torn down.
    writer.reset();
    ::_exit(written ? 0 : 1);
  }
}

pushRequests::~pushRequests() { reap(); }

int pushRequests::reap() {
  int status = 0;
  if (child_ > 0) {
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
  }
  return status;
}

pushPair pushRequests::results() {
  if (inProcess_) return *inProcess_;
  std::string data;
  readAll(reader_.get(), data, "pipe");
  reader_.reset();
  pushPair pair;
  if (!decodePushPair(data, pair)) {
    return bothFailed("push interrompido: o processo da requisição terminou com " + describeEnd(reap()));
  }
  return pair;
}

pushPair fetchBothFamilies(std::string_view url, std::string_view token, pushWhere where) {
  pushRequests requests(url, token, where);
  return requests.results();
}

error doPush(std::string_view url, std::string_view token, logger& log, pushWhere where, pushPair* done) {
  pushRequests requests(url, token, where);
  const pushPair pair = requests.results();
  // What the server sent is shown with its control characters escaped; the
  // state file keeps it as it came.
  const auto shown = [](const std::string& text) { return visibleText(text); };
  if (pair.v4.OK) {
    log.log("INFO", "push v4 OK ip=" + shown(pair.v4.IP) + " list=" + shown(pair.v4.List) +
                        " expira=" + timeOfDayLocal(pair.v4.ExpiresAt));
  } else {
    log.log("WARN", "push v4 falhou: " + shown(pair.v4.Error));
  }
  if (pair.v6.OK) {
    log.log("INFO", "push v6 OK ip=" + shown(pair.v6.IP) + " expira=" + timeOfDayLocal(pair.v6.ExpiresAt));
  } else {
    log.log("WARN", "push v6 falhou (normal sem IPv6): " + shown(pair.v6.Error));
  }
  saveState([&pair](state& record) {
    record.LastPushAt = unixNow();
    record.V4 = pair.v4;
    record.V6 = pair.v6;
  });
  if (done != nullptr) *done = pair;
  if (pair.v4.OK || pair.v6.OK) return {};
  return "v4=" + visibleText(pair.v4.Error) + "; v6=" + visibleText(pair.v6.Error);
}

}  // namespace tavrel
