#include "update/push_result.h"

#include <algorithm>
#include <limits>

#include "files/text.h"

namespace tavrel {

std::string_view familyName(addressFamily family) { return family == addressFamily::v6 ? "tcp6" : "tcp4"; }
std::string_view familyLabel(addressFamily family) { return family == addressFamily::v6 ? "IPv6" : "IPv4"; }

std::string endingText(const requestEnding& ending) {
  if (ending.cause.empty()) {
    if (ending.status == 200) return "resposta inválida: " + ending.body;
    return "HTTP " + std::to_string(ending.status) + ": " + ending.body;
  }
  if (ending.url.empty()) return ending.cause;
  return (ending.parse ? "parse " : "Post ") + quoteText(ending.url) + ": " + ending.cause;
}

std::string shownEnding(const requestEnding& ending) {
  if (!ending.cause.empty() || !ending.body.empty()) return endingText(ending);
  return ending.status == 200 ? "resposta inválida" : "HTTP " + std::to_string(ending.status);
}

std::string briefEnding(const requestEnding& ending) {
  if (!ending.cause.empty()) {
    return (ending.end == requestEnd::answered ? "recusado (" : "sem resposta (") + visibleText(ending.cause) + ")";
  }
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
  outcome.record.Error = endingText(how);
  outcome.how = std::move(how);
  return outcome;
}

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

namespace {

void writeRecordMembers(jsonWriter& out, const pushResult& result) {
  out.key("ok").boolean(result.OK);
  if (!result.IP.empty()) out.key("ip").string(result.IP);
  if (!result.List.empty()) out.key("list").string(result.List);
  if (!result.Label.empty()) out.key("label").string(result.Label);
  if (result.ExpiresAt != 0) out.key("expires_at").integer(result.ExpiresAt);
  if (!result.Error.empty()) out.key("error").string(result.Error);
}

constexpr std::pair<requestEnd, std::string_view> endNames[] = {
    {requestEnd::notSent, "not-sent"},
    {requestEnd::notApplicable, "not-applicable"},
    {requestEnd::unanswered, "unanswered"},
    {requestEnd::answered, "answered"},
    {requestEnd::leftOut, "left-out"}};

}  // namespace

void writePushResult(jsonWriter& out, const pushResult& result) {
  out.beginObject();
  writeRecordMembers(out, result);
  out.endObject();
}

void writeRequestEnding(jsonWriter& out, const requestEnding& ending) {
  out.beginObject();
  out.key("end").string(requestEndWord(ending.end));
  if (ending.status != 0) out.key("status").integer(ending.status);
  if (ending.retryAfter >= 0) out.key("retry_after").integer(ending.retryAfter);
  if (!ending.body.empty()) out.key("body").string(ending.body);
  if (!ending.words.empty()) out.key("words").string(ending.words);
  if (!ending.cause.empty()) out.key("cause").string(ending.cause);
  if (!ending.url.empty()) out.key("url").string(ending.url);
  if (ending.parse) out.key("parse").boolean(true);
  out.endObject();
}

jsonFields requestEndingFields(requestEnding& ending, std::string& endWord) {
  return {{"end", &endWord},         {"status", &ending.status}, {"retry_after", &ending.retryAfter},
          {"body", &ending.body},    {"words", &ending.words},   {"cause", &ending.cause},
          {"url", &ending.url},      {"parse", &ending.parse}};
}

void writeFamilyOutcome(jsonWriter& out, const familyOutcome& outcome) {
  out.beginObject();
  writeRecordMembers(out, outcome.record);
  writeRequestEnding(out.key("how"), outcome.how);
  if (outcome.serverDate != 0) out.key("server_date").integer(outcome.serverDate);
  out.endObject();
}

jsonFields familyOutcomeFields(familyOutcome& outcome, std::string& endWord) {
  jsonFields fields = pushResultFields(outcome.record);
  const jsonFields more = {{"how", [&outcome, &endWord] { return requestEndingFields(outcome.how, endWord); }},
                           {"server_date", &outcome.serverDate}};
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

std::string_view requestEndWord(requestEnd end) {
  for (const auto& [candidate, name] : endNames) {
    if (candidate == end) return name;
  }
  return "";
}

bool requestEndNamed(std::string_view word, requestEnd& end) {
  for (const auto& [candidate, name] : endNames) {
    if (name == word) {
      end = candidate;
      return true;
    }
  }
  return false;
}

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
  if (__builtin_sub_overflow(when, now, &seconds)) return century;
  return std::min(seconds / 60 + (seconds % 60 != 0 ? 1 : 0), century);
}

}  // namespace tavrel
