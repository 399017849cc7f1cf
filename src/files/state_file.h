// The state file state.json: whether renewal is on, each family's last result
// and the agent's heartbeat. It is the one thing the program's processes share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "files/paths.h"
#include "update/push_result.h"

namespace tavrel {

struct state {
  bool Enabled = false;
  std::int64_t ChangedAt = 0;   // Unix seconds
  std::int64_t LastPushAt = 0;  // Unix seconds
  std::optional<pushResult> V4;
  std::optional<pushResult> V6;
  std::int64_t AgentAlive = 0;  // Unix seconds
  // Since when pushes fail, and how many in a row; 0 after a success.
  std::int64_t FailingSince = 0;  // Unix seconds
  std::int64_t FailedPushes = 0;
  std::int64_t NextPushAt = 0;    // Unix seconds: the agent's next planned push
  // The latest expiry the last successful push granted, kept across failures;
  // 0 once the agent has told that it lapsed.
  std::int64_t GrantedUntil = 0;  // Unix seconds
  // How the last push ended ("ok", "refused", "unanswered", "not-sent"), so
  // that an agent can plan from a push it did not make; empty in older files.
  std::string LastPushEnd;
  // Beside a failed V6: whether the IPv6 request reached no server at all (no
  // IPv6 on this host, for one), which is normal, or failed otherwise; none in
  // older files, which read as the normal case.
  std::optional<bool> V6Unavailable;
  std::string Version;

  bool operator==(const state&) const = default;
};

// Decodes the file's text into record; false when it was damaged (the fields
// that could be taken are kept).
bool decodeState(std::string_view text, state& record);

// The file's indented form, without a final line break.
std::string encodeState(const state& record);

// A state file larger than this is damaged: it reads as the empty record.
inline constexpr std::size_t maxStateBytes = 1 << 20;

// The record as stored now. Never fails: a missing, damaged or oversized file,
// or anything but a regular file, reads as the empty record. Version is always
// the program's.
state loadState(const dataDirectory& data);

// Reads the record, lets update change it, and writes it back by replacing the
// file. Other processes' updates are held off for the whole read-modify-write,
// so none of them is lost. update runs only once the record could be read under
// that hold; saved, when given, then receives the updated record. Fails when the
// change did not reach the disk: the data directory cannot be made, is unsafe
// for root, stays locked by another process, or the file cannot be written
// (the old one then stays).
error saveState(const dataDirectory& data, const std::function<void(state&)>& update, state* saved = nullptr);

}  // namespace tavrel
