// What the state file keeps of each family's last update request: the
// record (pushResult, which is also the server's answer) and, beside it, how
// the request ended, as facts. Types and their JSON form only: every text of
// a failure is rendered from these facts in the update layer, and every
// decision reads them, never a text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "files/json.h"

namespace tavrel {

enum class addressFamily { v4, v6 };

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

// Why a request that was sent got no answer, as a kind the program decides
// by (what mends it); its words come from one table in the update layer.
// none: not an unanswered request, or one an earlier release kept as text.
enum class failureKind {
  none,
  nameNotFound,         // the server's name has no address at all
  nameLookupFailed,     // the resolver failed (lookupCode, osErrno)
  nameServerSilent,     // the name server did not answer within the lookup's limit
  connectionRefused,    // nothing listens on that port (osErrno ECONNREFUSED)
  noRoute,              // no route to the server (osErrno)
  connectFailed,        // the connection failed otherwise (osErrno)
  connectTimedOut,      // the one address did not answer within the connection's limit
  noAddressAnswered,    // none of the name's addresses answered within the connection's limit
  exchangeTimedOut,     // the exchange's limit ran out, connected or not
  tlsTimedOut,          // the TLS handshake's limit ran out
  tlsHandshake,         // the TLS handshake failed (curlCode)
  certificateUntrusted, // the certificate chains to no trusted authority (verifyResult)
  certificateDates,     // the certificate is outside its dates: expired, or not yet valid (verifyResult)
  certificateName,      // the certificate is for another name (verifyResult)
  transfer,             // anything else libcurl reports (curlCode, its words)
  interrupted           // the request's process ended before it handed its outcome over
};

// How a request ended, as facts. An answer is told by its status, its
// Retry-After, its body and the server's own words in it; anything else by
// its cause in the program's words (the kind's, for one nobody answered),
// the URL that cause concerns, and what the system and libcurl said.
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
  failureKind kind = failureKind::none;  // unanswered: why
  std::int64_t osErrno = 0;       // the system's error, where one was given
  std::int64_t curlCode = 0;      // libcurl's CURLcode, where libcurl ended the transfer
  std::int64_t verifyResult = 0;  // OpenSSL's verdict on the server's certificate (X509_V_ERR_*)
  std::int64_t lookupCode = 0;    // the resolver's EAI_* code

  bool operator==(const requestEnding&) const = default;
};

// The record's members for the JSON reader.
jsonFields pushResultFields(pushResult& result);

// Writes the record as a JSON object: "ok" always, the others only when set.
void writePushResult(jsonWriter& out, const pushResult& result);
// Its members alone, into an object being written.
void writePushResultMembers(jsonWriter& out, const pushResult& result);

// The words of an ending that the reader takes as text, settled once the
// whole object is read (settleEnding).
struct endingWords {
  std::string end, kind;
};

// The ending as one JSON object ("end" always, the others when set), and its
// members for the reader.
void writeRequestEnding(jsonWriter& out, const requestEnding& ending);
jsonFields requestEndingFields(requestEnding& ending, endingWords& words);
// Takes the words in; false when "end" names no end. A kind this release
// does not know reads as none: the cause's text is then all there is.
bool settleEnding(requestEnding& ending, const endingWords& words);

// The word of a request's end ("not-sent", "not-applicable", "unanswered",
// "answered", "left-out"), and back; false for a word that names no end.
std::string_view requestEndWord(requestEnd end);
bool requestEndNamed(std::string_view word, requestEnd& end);

// The word of a failure's kind ("connection-refused", "certificate-dates",
// ...; "" for none), as the state file keeps it.
std::string_view failureKindWord(failureKind kind);

}  // namespace tavrel
