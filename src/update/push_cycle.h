// The push cycle: one update request per family, a log line for each, and both
// outcomes recorded in the state file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "files/agent_log.h"
#include "error.h"
#include "files/os.h"
#include "update/push_family.h"
#include "update/push_result.h"

namespace tavrel {

struct pushPair {
  pushResult v4;
  pushResult v6;
  serverReply reply4;  // what the server answered, beyond the records
  serverReply reply6;
};

// Where a cycle's requests run. The agent lives for years and uses a
// short-lived child process, so that libcurl, OpenSSL and the CA store are
// loaded there and never stay in the agent; a command that ends right after
// its cycle makes them itself.
enum class pushWhere { inThisProcess, inChildProcess };

// The IPv4 and then the IPv6 request. A child that dies is reported in both
// records. The child is reaped when this object goes away, so its teardown
// overlaps the caller's own work.
class pushRequests {
 public:
  pushRequests(std::string_view url, std::string_view token, pushWhere where);
  ~pushRequests();
  pushRequests(const pushRequests&) = delete;
  pushRequests& operator=(const pushRequests&) = delete;

  // Waits for the two records.
  pushPair results();

 private:
  int reap();

  pid_t child_ = -1;
  fileDescriptor reader_;
  std::optional<pushPair> inProcess_;  // made here, without a child
};

// Both records at once, without logging or saving them. Public for tests.
pushPair fetchBothFamilies(std::string_view url, std::string_view token, pushWhere where);

// One cycle: both requests, two log lines, one save of both records and
// LastPushAt. Fails with "v4=<error>; v6=<error>" only when both families
// failed. When done is given, it receives what both requests got.
error doPush(std::string_view url, std::string_view token, logger& log, pushWhere where,
             pushPair* done = nullptr);

}  // namespace tavrel
