// pushResult: the outcome of one family's update request. It is also the
// server's answer and the record the state file keeps for each family.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files/json.h"

namespace tavrel {

enum class addressFamily { v4, v6 };
// "tcp4" or "tcp6", as the User-Agent names the family.
std::string_view familyName(addressFamily family);
// "IPv4" or "IPv6", as people read it.
std::string_view familyLabel(addressFamily family);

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
  notSent,        // a local or configuration fault: a bad URL, a forbidden byte in the token, no libcurl
  notApplicable,  // the family does not apply here: the host has no address of it with a route towards
                  // the server, or the server's name has no address of it; what a host without IPv6 sees
  unanswered,     // sent, but no answer came: name resolution, connection, TLS, a time limit
  answered,       // the server answered, with status and perhaps a Retry-After
  leftOut         // not tried: the user left the family out
};

// One family's request: its record, and what the renewal schedule needs to know
// of how it ended.
struct familyOutcome {
  pushResult record;
  requestEnd end = requestEnd::notSent;
  std::int64_t status = 0;       // the answer's HTTP status
  std::int64_t retryAfter = -1;  // the answer's Retry-After, in seconds; -1 without one

  bool operator==(const familyOutcome&) const = default;
};

// The record's members for the JSON reader.
jsonFields pushResultFields(pushResult& result);

// Writes the record as a JSON object: "ok" always, the others only when set.
void writePushResult(jsonWriter& out, const pushResult& result);

// The outcome as one JSON object: the record's members, then "end", "status"
// and "retry_after". This is how a push child hands its outcomes back.
void writeFamilyOutcome(jsonWriter& out, const familyOutcome& outcome);
jsonFields familyOutcomeFields(familyOutcome& outcome, std::string& end);
// Reads the "end" member back; false for a word that names no end.
bool requestEndNamed(std::string_view word, requestEnd& end);

// How a family's request ended, as the state file keeps it beside the
// record: "ok", "refused", "unanswered", "not-sent" or "not-applicable".
std::string_view familyEndWord(const familyOutcome& outcome);

// Why a push failed, as the program shows it: "v4=<error>; v6=<error>", each
// error with its control characters escaped, empty for a family that got
// through or has no record.
std::string failureText(const std::optional<pushResult>& v4, const std::optional<pushResult>& v6);

// A failure as people read it: "HTTP 403: {"error": "token inválido"}" as
// "HTTP 403: token inválido" (the answer's JSON "error" member in place of the
// body it came in); any other text as it is.
std::string serverWords(const std::string& failure);

// The same for people who read the server's answer, not its bytes: an
// answer's JSON "error" member in place of the body it came in
// ("v4=HTTP 403: token inválido; v6=…").
std::string readableFailureText(const std::optional<pushResult>& v4, const std::optional<pushResult>& v6);

// Whole minutes until when (Unix seconds) at now, a part of a minute counting
// as a whole; 0 for 0 or a past time; never more than a century's, so that
// no count runs to 18 digits.
std::int64_t minutesUntil(std::int64_t when, std::int64_t now);

// Whole minutes until the entry expires at now (Unix seconds), as
// minutesUntil counts them; 0 for no record or a failed one.
std::int64_t minutesLeft(const std::optional<pushResult>& result, std::int64_t now);

}  // namespace tavrel
