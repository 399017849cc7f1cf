/*
 * Turns the record of an update request and the facts of how it ended into JSON, and gives the
 * JSON reader the places to put them back. Writers leave out members that hold their default
 * value. The two enums travel as words from the tables below, which serve both directions. Reading
 * an ending takes two steps: requestEndingFields collects its words as text, then settleEnding
 * turns them into enum values.
 */
#include "files/push_record.h"

#include <utility>

namespace tavrel {

namespace {

// These words are what the state file holds, so changing one makes endings already stored under it
// unreadable. The order of the rows does not matter.
constexpr std::pair<requestEnd, std::string_view> endNames[] = {
    {requestEnd::notSent, "not-sent"},
    {requestEnd::notApplicable, "not-applicable"},
    {requestEnd::unanswered, "unanswered"},
    {requestEnd::answered, "answered"},
    {requestEnd::leftOut, "left-out"}};

// failureKind::none has no row on purpose: its word is then "", and a word found in no row reads
// as none. A new kind needs a row here, or it is written as "" and comes back as none.
constexpr std::pair<failureKind, std::string_view> kindNames[] = {
    {failureKind::nameNotFound, "name-not-found"},
    {failureKind::nameLookupFailed, "name-lookup-failed"},
    {failureKind::nameServerSilent, "name-server-silent"},
    {failureKind::connectionRefused, "connection-refused"},
    {failureKind::noRoute, "no-route"},
    {failureKind::connectFailed, "connect-failed"},
    {failureKind::connectTimedOut, "connect-timed-out"},
    {failureKind::noAddressAnswered, "no-address-answered"},
    {failureKind::exchangeTimedOut, "exchange-timed-out"},
    {failureKind::tlsTimedOut, "tls-timed-out"},
    {failureKind::tlsHandshake, "tls-handshake"},
    {failureKind::certificateUntrusted, "certificate-untrusted"},
    {failureKind::certificateDates, "certificate-dates"},
    {failureKind::certificateName, "certificate-name"},
    {failureKind::transfer, "transfer"},
    {failureKind::interrupted, "interrupted"}};

}  // namespace

// The fields point into result, which must outlive them. The names must match those in
// writePushResultMembers.
jsonFields pushResultFields(pushResult& result) {
  return {
      {"ok", &result.OK},
      {"ip", &result.IP},
      {"list", &result.List},
      {"label", &result.Label},
      {"expires_at", &result.ExpiresAt},
      {"error", &result.Error},
  };
}

void writePushResultMembers(jsonWriter& out, const pushResult& result) {
  // Written even when false; a member left out below has the value a fresh pushResult starts with.
  out.key("ok").boolean(result.OK);
  if (!result.IP.empty()) out.key("ip").string(result.IP);
  if (!result.List.empty()) out.key("list").string(result.List);
  if (!result.Label.empty()) out.key("label").string(result.Label);
  if (result.ExpiresAt != 0) out.key("expires_at").integer(result.ExpiresAt);
  if (!result.Error.empty()) out.key("error").string(result.Error);
}

void writePushResult(jsonWriter& out, const pushResult& result) {
  out.beginObject();
  writePushResultMembers(out, result);
  out.endObject();
}

void writeRequestEnding(jsonWriter& out, const requestEnding& ending) {
  out.beginObject();
  out.key("end").string(requestEndWord(ending.end));
  if (ending.status != 0) out.key("status").integer(ending.status);
  // Here -1 stands for absent, so 0 is written: an answer with status 429 and retryAfter 0 gives
  // "end", "status" and "retry_after":0.
  if (ending.retryAfter >= 0) out.key("retry_after").integer(ending.retryAfter);
  if (!ending.body.empty()) out.key("body").string(ending.body);
  if (!ending.words.empty()) out.key("words").string(ending.words);
  if (!ending.cause.empty()) out.key("cause").string(ending.cause);
  if (!ending.url.empty()) out.key("url").string(ending.url);
  if (ending.parse) out.key("parse").boolean(true);
  if (ending.kind != failureKind::none) out.key("kind").string(failureKindWord(ending.kind));
  if (ending.osErrno != 0) out.key("errno").integer(ending.osErrno);
  if (ending.curlCode != 0) out.key("curl_code").integer(ending.curlCode);
  if (ending.verifyResult != 0) out.key("verify_result").integer(ending.verifyResult);
  if (ending.lookupCode != 0) out.key("lookup_code").integer(ending.lookupCode);
  out.endObject();
}

// "end" and "kind" go into words, not into ending, so ending is incomplete until settleEnding has
// run. Both arguments must outlive the fields.
jsonFields requestEndingFields(requestEnding& ending, endingWords& words) {
  return {{"end", &words.end},         {"status", &ending.status}, {"retry_after", &ending.retryAfter},
          {"body", &ending.body},      {"words", &ending.words},   {"cause", &ending.cause},
          {"url", &ending.url},        {"parse", &ending.parse},   {"kind", &words.kind},
          {"errno", &ending.osErrno},  {"curl_code", &ending.curlCode},
          {"verify_result", &ending.verifyResult}, {"lookup_code", &ending.lookupCode}};
}

bool settleEnding(requestEnding& ending, const endingWords& words) {
  // Reset first, so that an absent or unknown kind does not leave an earlier value in place. Only
  // the end decides the result: "answered" with an unknown kind gives true and none.
  ending.kind = failureKind::none;
  for (const auto& [candidate, name] : kindNames) {
    if (name == words.kind) ending.kind = candidate;
  }
  return requestEndNamed(words.end, ending.end);
}

std::string_view requestEndWord(requestEnd end) {
  for (const auto& [candidate, name] : endNames) {
    if (candidate == end) return name;
  }
  return "";
}

// Leaves end as it was when no row matches.
bool requestEndNamed(std::string_view word, requestEnd& end) {
  for (const auto& [candidate, name] : endNames) {
    if (name == word) {
      end = candidate;
      return true;
    }
  }
  return false;
}

std::string_view failureKindWord(failureKind kind) {
  for (const auto& [candidate, name] : kindNames) {
    if (candidate == kind) return name;
  }
  // Reached for none, which the table leaves out.
  return "";
}

}  // namespace tavrel
