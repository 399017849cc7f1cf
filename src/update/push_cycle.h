// The push cycle: one update request per family, a log line for each, and both
// outcomes recorded in the state file.
#pragma once

#include <string>
#include <string_view>

#include "files/agent_log.h"
#include "files/os.h"
#include "update/push_result.h"

namespace tavrel {

struct pushPair {
  pushResult v4;
  pushResult v6;
};

// Runs the IPv4 and then the IPv6 request in a short-lived child process, so
// that the network libraries are loaded there and never stay in the caller;
// a child that dies is reported in both records.
pushPair fetchBothFamilies(std::string_view url, std::string_view token);

// The two records as the child hands them over, and back.
std::string encodePushPair(const pushPair& pair);
bool decodePushPair(std::string_view data, pushPair& pair);

// One cycle: both requests, two log lines, one save of both records and
// LastPushAt. Fails with "v4=<error>; v6=<error>" only when both families failed.
error doPush(std::string_view url, std::string_view token, logger& log);

}  // namespace tavrel
