// One family's update request as the push handles it: its outcome (the
// record and how the request ended, whose types the state file keeps), and
// every text of a failure, rendered from the facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files/json.h"
#include "files/push_record.h"

namespace tavrel {

// "tcp4" or "tcp6", as the User-Agent names the family.
std::string_view familyName(addressFamily family);
// "IPv4" or "IPv6", as people read it.
std::string_view familyLabel(addressFamily family);

// The ending's text, as a record's Error and the log give it: "HTTP 403:
// <body>", "resposta inválida: <body>" (status 200 whose body is no record),
// "Post \"<url>\": <cause>", "parse \"<url>\": <cause>", or the cause alone.
std::string endingText(const requestEnding& ending);

// The ending's text as people read it: endingText, but an answer with no
// body is "HTTP 503" or "resposta inválida", with no ": " and nothing after it.
std::string shownEnding(const requestEnding& ending);

// An ending in a few words, without the URL: "recusado (HTTP 403)",
// "recusado (resposta inválida)", "sem resposta (conexão recusada)".
std::string briefEnding(const requestEnding& ending);

// What the server said, for people: its own words when its answer had them,
// else the ending's text as shown ("HTTP 403: token inválido").
std::string readableEnding(const requestEnding& ending);

// Both families' texts as the program joins them: "v4=<v4>; v6=<v6>".
std::string familiesText(std::string_view v4, std::string_view v6);

// One family's request: its record (whose Error is the ending's text when it
// failed), how it ended, and when the answer came by the server's clock.
struct familyOutcome {
  pushResult record;
  requestEnding how;
  std::int64_t serverDate = 0;  // the answer's Date, Unix seconds; 0 without one that could be read

  bool operator==(const familyOutcome&) const = default;
};

// An outcome that got no record, for why; its Error is the ending's text.
familyOutcome outcomeOf(requestEnding how);

// The outcome as one JSON object: the record's members, then "how" and
// "server_date". This is how a push child hands its outcomes back.
void writeFamilyOutcome(jsonWriter& out, const familyOutcome& outcome);
jsonFields familyOutcomeFields(familyOutcome& outcome, endingWords& words);

// How a family's request ended, as the state file keeps it beside the
// record: "ok", "refused", "unanswered", "not-sent" or "not-applicable".
std::string_view familyEndWord(const familyOutcome& outcome);

// Whole minutes until when (Unix seconds) at now, a part of a minute counting
// as a whole; 0 for 0 or a past time; never more than a century's, so that
// no count runs to 18 digits.
std::int64_t minutesUntil(std::int64_t when, std::int64_t now);

}  // namespace tavrel
