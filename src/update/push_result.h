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

// The record's members for the JSON reader.
jsonFields pushResultFields(pushResult& result);

// Writes the record as a JSON object: "ok" always, the others only when set.
void writePushResult(jsonWriter& out, const pushResult& result);

// Whole minutes until the entry expires at now (Unix seconds), a part of a
// minute counting as a whole; 0 for no record, a failed one or a past expiry.
std::int64_t minutesLeft(const std::optional<pushResult>& result, std::int64_t now);

}  // namespace tavrel
