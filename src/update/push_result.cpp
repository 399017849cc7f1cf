#include "update/push_result.h"

#include <limits>

namespace tavrel {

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

void writePushResult(jsonWriter& out, const pushResult& result) {
  out.beginObject();
  out.key("ok").boolean(result.OK);
  if (!result.IP.empty()) out.key("ip").string(result.IP);
  if (!result.List.empty()) out.key("list").string(result.List);
  if (!result.Label.empty()) out.key("label").string(result.Label);
  if (result.ExpiresAt != 0) out.key("expires_at").integer(result.ExpiresAt);
  if (!result.Error.empty()) out.key("error").string(result.Error);
  out.endObject();
}

std::int64_t minutesLeft(const std::optional<pushResult>& result, std::int64_t now) {
  if (!result || !result->OK) return 0;
  std::int64_t seconds;
  if (__builtin_sub_overflow(result->ExpiresAt, now, &seconds)) {
    // Only an expiry far in the future can overflow past a present-day clock.
    seconds = result->ExpiresAt > now ? std::numeric_limits<std::int64_t>::max() : -1;
  }
  if (seconds < 0) return 0;
  return seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
}

}  // namespace tavrel
