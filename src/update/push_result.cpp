#include "update/push_result.h"

#include <algorithm>
#include <limits>

#include "files/text.h"

namespace tavrel {

std::string_view familyName(addressFamily family) { return family == addressFamily::v6 ? "tcp6" : "tcp4"; }
std::string_view familyLabel(addressFamily family) { return family == addressFamily::v6 ? "IPv6" : "IPv4"; }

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

}  // namespace

void writePushResult(jsonWriter& out, const pushResult& result) {
  out.beginObject();
  writeRecordMembers(out, result);
  out.endObject();
}

namespace {

constexpr std::pair<requestEnd, std::string_view> endNames[] = {
    {requestEnd::notSent, "not-sent"},
    {requestEnd::notApplicable, "not-applicable"},
    {requestEnd::unanswered, "unanswered"},
    {requestEnd::answered, "answered"},
    {requestEnd::leftOut, "left-out"}};

}  // namespace

void writeFamilyOutcome(jsonWriter& out, const familyOutcome& outcome) {
  out.beginObject();
  writeRecordMembers(out, outcome.record);
  for (const auto& [end, name] : endNames) {
    if (end == outcome.end) out.key("end").string(name);
  }
  out.key("status").integer(outcome.status);
  out.key("retry_after").integer(outcome.retryAfter);
  out.endObject();
}

jsonFields familyOutcomeFields(familyOutcome& outcome, std::string& end) {
  jsonFields fields = pushResultFields(outcome.record);
  const jsonFields more = {{"end", &end},
                           {"status", &outcome.status},
                           {"retry_after", &outcome.retryAfter}};
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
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
  switch (outcome.end) {
    case requestEnd::answered: return "refused";
    case requestEnd::unanswered: return "unanswered";
    case requestEnd::notApplicable: return "not-applicable";
    case requestEnd::leftOut: return "";
    case requestEnd::notSent: break;
  }
  return "not-sent";
}

std::string failureText(const std::optional<pushResult>& v4, const std::optional<pushResult>& v6) {
  const auto errorOf = [](const std::optional<pushResult>& result) {
    return result && !result->OK ? visibleText(result->Error) : std::string();
  };
  return "v4=" + errorOf(v4) + "; v6=" + errorOf(v6);
}

std::string serverWords(const std::string& failure) {
  const std::size_t colon = failure.find(": ");
  if (failure.rfind("HTTP ", 0) != 0 || colon == std::string::npos) return failure;
  std::string said;
  if (!decodeJsonObject(std::string_view(failure).substr(colon + 2), {{"error", &said}}) || said.empty()) {
    return failure;
  }
  return failure.substr(0, colon + 2) + said;
}

std::string readableFailureText(const std::optional<pushResult>& v4, const std::optional<pushResult>& v6) {
  const auto errorOf = [](const std::optional<pushResult>& result) {
    return result && !result->OK ? visibleText(serverWords(result->Error)) : std::string();
  };
  return "v4=" + errorOf(v4) + "; v6=" + errorOf(v6);
}

std::int64_t minutesUntil(std::int64_t when, std::int64_t now) {
  constexpr std::int64_t century = 100LL * 366 * 24 * 60;
  if (when <= now) return 0;
  std::int64_t seconds;
  if (__builtin_sub_overflow(when, now, &seconds)) return century;
  return std::min(seconds / 60 + (seconds % 60 != 0 ? 1 : 0), century);
}

std::int64_t minutesLeft(const std::optional<pushResult>& result, std::int64_t now) {
  if (!result || !result->OK) return 0;
  return minutesUntil(result->ExpiresAt, now);
}

}  // namespace tavrel
