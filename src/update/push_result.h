// pushResult: the outcome of one family's update request. It is also the
// server's answer and the record the state file keeps for each family.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files/json.h"

namespace tavrel {

struct pushResult {
  bool OK = false;
  std::string IP;
  std::string List;
  std::string Label;
  std::int64_t ExpiresAt = 0;  // Unix seconds
  std::string Error;

  bool operator==(const pushResult&) const = default;
};

// How an update request ended.
enum class requestEnd {
  notSent,     // a local or configuration fault: a bad URL, a forbidden byte in the token, no libcurl
  unanswered,  // sent, but no answer came: name resolution, connection, TLS, a time limit
  answered     // the server answered, with status and perhaps a Retry-After
};

// One family's request: its record, and what the renewal schedule needs to know
// of how it ended.
struct familyOutcome {
  pushResult record;
  requestEnd end = requestEnd::notSent;
  std::int64_t status = 0;       // the answer's HTTP status
  std::int64_t retryAfter = -1;  // the answer's Retry-After, in seconds; -1 without one
  // Unanswered because it reached no server at all: no route or address for
  // the family on this host, no address of the family for the name, or a
  // connection attempt that found no answer. What a host without the family
  // sees, as opposed to a server that refused the connection or failed TLS.
  bool reachedNoServer = false;

  bool operator==(const familyOutcome&) const = default;
};

// The record's members for the JSON reader.
jsonFields pushResultFields(pushResult& result);

// Writes the record as a JSON object: "ok" always, the others only when set.
void writePushResult(jsonWriter& out, const pushResult& result);

// The outcome as one JSON object: the record's members, then "end", "status",
// "retry_after" and "no_server". This is how a push child hands its outcomes back.
void writeFamilyOutcome(jsonWriter& out, const familyOutcome& outcome);
jsonFields familyOutcomeFields(familyOutcome& outcome, std::string& end);
// Reads the "end" member back; false for a word that names no end.
bool requestEndNamed(std::string_view word, requestEnd& end);

// Why a push failed, as the program shows it: "v4=<error>; v6=<error>", each
// error with its control characters escaped, empty for a family that got
// through or has no record.
std::string failureText(const std::optional<pushResult>& v4, const std::optional<pushResult>& v6);

// The same for people who read the server's answer, not its bytes: an
// answer's JSON "error" member in place of the body it came in
// ("v4=HTTP 403: token inválido; v6=…").
std::string readableFailureText(const std::optional<pushResult>& v4, const std::optional<pushResult>& v6);

// Whole minutes until the entry expires at now (Unix seconds), a part of a
// minute counting as a whole; 0 for no record, a failed one or a past expiry.
std::int64_t minutesLeft(const std::optional<pushResult>& result, std::int64_t now);

}  // namespace tavrel
