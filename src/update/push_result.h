// pushResult: the outcome of one family's update request. It is also the
// server's answer and the record the state file keeps for each family. Beside
// it, how the request ended, as facts: every text of a failure is rendered
// from them, and every decision reads them, never a text.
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
  answered,       // the server answered: with status 200 and a record, or a refusal
  leftOut         // not tried: the user left the family out
};

// How a request ended, as facts. An answer is told by its status, its
// Retry-After, its body and the server's own words in it; anything else by
// its cause in the program's words and the URL that cause concerns.
struct requestEnding {
  requestEnd end = requestEnd::notSent;
  std::int64_t status = 0;        // answered: the HTTP status
  std::int64_t retryAfter = -1;   // answered: its Retry-After, in seconds; -1 without one
  std::string body;               // answered: the body as it came, white space trimmed at both ends
  std::string words;              // answered: the server's own words, the body's JSON "error" member; "" for none
  std::string cause;              // why it got no record: no answer, nothing sent, a redirect that could not be
                                  // followed, the family not applicable here; "" for an answer
  std::string url;                // the URL the cause concerns, shown without its password; "" when none is named
  bool parse = false;             // the URL could not even be parsed

  bool operator==(const requestEnding&) const = default;
};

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

// The record's members for the JSON reader.
jsonFields pushResultFields(pushResult& result);

// Writes the record as a JSON object: "ok" always, the others only when set.
void writePushResult(jsonWriter& out, const pushResult& result);

// The ending as one JSON object ("end" always, the others when set), and its
// members for the reader; endWord receives "end", for requestEndNamed.
void writeRequestEnding(jsonWriter& out, const requestEnding& ending);
jsonFields requestEndingFields(requestEnding& ending, std::string& endWord);

// The outcome as one JSON object: the record's members, then "how" and
// "server_date". This is how a push child hands its outcomes back.
void writeFamilyOutcome(jsonWriter& out, const familyOutcome& outcome);
jsonFields familyOutcomeFields(familyOutcome& outcome, std::string& endWord);

// The word of a request's end ("not-sent", "not-applicable", "unanswered",
// "answered", "left-out"), and back; false for a word that names no end.
std::string_view requestEndWord(requestEnd end);
bool requestEndNamed(std::string_view word, requestEnd& end);

// How a family's request ended, as the state file keeps it beside the
// record: "ok", "refused", "unanswered", "not-sent" or "not-applicable".
std::string_view familyEndWord(const familyOutcome& outcome);

// Whole minutes until when (Unix seconds) at now, a part of a minute counting
// as a whole; 0 for 0 or a past time; never more than a century's, so that
// no count runs to 18 digits.
std::int64_t minutesUntil(std::int64_t when, std::int64_t now);

}  // namespace tavrel
