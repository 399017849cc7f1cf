/*
 * Renders the facts of a request's ending into texts of different length, and packs them with the
 * record for JSON. The renderers build on each other: endingText gives the full form, shownEnding
 * leaves it only for an answer with neither cause nor body, and readableEnding falls back to
 * shownEnding when the server gave no words. A cause takes precedence over the status in
 * endingText and briefEnding. The JSON writer and the field table name the same two extra keys, so
 * a change to one needs the other.
 */
#include "update/push_result.h"

#include <algorithm>
#include <limits>

#include "files/text.h"

namespace tavrel {

std::string_view familyName(addressFamily family) { return family == addressFamily::v6 ? "tcp6" : "tcp4"; }
std::string_view familyLabel(addressFamily family) { return family == addressFamily::v6 ? "IPv6" : "IPv4"; }

std::string endingText(const requestEnding& ending) {
  if (ending.cause.empty()) {
    // No status and no cause: a record an earlier release kept, or one
    // written by hand, whose error text (empty here) is all there is.
    if (ending.status == 0) return "";
    if (ending.status == 200) return "resposta inválida: " + ending.body;
    return "HTTP " + std::to_string(ending.status) + ": " + ending.body;
  }
  if (ending.url.empty()) return ending.cause;
  return (ending.parse ? "parse " : "Post ") + quoteText(ending.url) + ": " + ending.cause;
}

std::string shownEnding(const requestEnding& ending) {
  if (!ending.cause.empty() || !ending.body.empty() || ending.status == 0) return endingText(ending);
  return ending.status == 200 ? "resposta inválida" : "HTTP " + std::to_string(ending.status);
}

std::string briefEnding(const requestEnding& ending) {
  if (!ending.cause.empty()) {
    return (ending.end == requestEnd::answered ? "recusado (" : "sem resposta (") + visibleText(ending.cause) + ")";
  }
  // With neither cause nor status, the kind of end is the one fact left to tell the two apart.
  if (ending.status == 0) return ending.end == requestEnd::answered ? "recusado" : "sem resposta";
  return ending.status == 200 ? "recusado (resposta inválida)" : "recusado (HTTP " + std::to_string(ending.status) + ")";
}

std::string readableEnding(const requestEnding& ending) {
  if (ending.words.empty()) return shownEnding(ending);
  return "HTTP " + std::to_string(ending.status) + ": " + ending.words;
}

std::string familiesText(std::string_view v4, std::string_view v6) {
  return "v4=" + std::string(v4) + "; v6=" + std::string(v6);
}

familyOutcome outcomeOf(requestEnding how) {
  familyOutcome outcome;
  // The text is rendered before the move below, which may leave how's strings empty.
  outcome.record.Error = endingText(how);
  outcome.how = std::move(how);
  return outcome;
}

void writeFamilyOutcome(jsonWriter& out, const familyOutcome& outcome) {
  out.beginObject();
  writePushResultMembers(out, outcome.record);
  writeRequestEnding(out.key("how"), outcome.how);
  if (outcome.serverDate != 0) out.key("server_date").integer(outcome.serverDate);
  out.endObject();
}

jsonFields familyOutcomeFields(familyOutcome& outcome, endingWords& words) {
  jsonFields fields = pushResultFields(outcome.record);
  // The fields point into outcome and words, so both must outlive the returned table.
  const jsonFields more = {{"how", [&outcome, &words] { return requestEndingFields(outcome.how, words); }},
                           {"server_date", &outcome.serverDate}};
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

// A record that is OK wins over how.end, which is not looked at then. A family left out gives an
// empty word, not "not-sent".
std::string_view familyEndWord(const familyOutcome& outcome) {
  if (outcome.record.OK) return "ok";
  switch (outcome.how.end) {
    case requestEnd::answered: return "refused";
    case requestEnd::unanswered: return "unanswered";
    case requestEnd::notApplicable: return "not-applicable";
    case requestEnd::leftOut: return "";
    case requestEnd::notSent: break;
  }
  return "not-sent";
}

std::int64_t minutesUntil(std::int64_t when, std::int64_t now) {
  constexpr std::int64_t century = 100LL * 366 * 24 * 60;
  if (when <= now) return 0;
  std::int64_t seconds;
  // Since when is later than now here, an overflow can only mean a gap too large to count, so it
  // gets the cap.
  if (__builtin_sub_overflow(when, now, &seconds)) return century;
  // Rounds up by the remainder: 61 s is 1 minute and 1 s left over, so 2. Adding 59 before
  // dividing could overflow.
  return std::min(seconds / 60 + (seconds % 60 != 0 ? 1 : 0), century);
}

}  // namespace tavrel
