// The state file state.json: whether renewal is on, each family's last result
// and the agent's heartbeat. It is the one thing the program's processes share.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "update/push_result.h"

namespace tavrel {

struct state {
  bool Enabled = false;
  std::int64_t ChangedAt = 0;   // Unix seconds
  std::int64_t LastPushAt = 0;  // Unix seconds
  std::optional<pushResult> V4;
  std::optional<pushResult> V6;
  std::int64_t AgentAlive = 0;  // Unix seconds
  std::string Version;

  bool operator==(const state&) const = default;
};

// Decodes the file's text into record; false when it was damaged (the fields
// that could be taken are kept).
bool decodeState(std::string_view text, state& record);

// The file's indented form, without a final line break.
std::string encodeState(const state& record);

// The record as stored now. Never fails: a missing or damaged file reads as the
// empty record. Version is always the program's.
state loadState();

// Reads the record, lets update change it, and writes it back by replacing the
// file. Other processes' updates are held off for the whole read-modify-write,
// so none of them is lost. Never fails: when the file cannot be written the old
// one stays and the updated record is still returned.
state saveState(const std::function<void(state&)>& update);

}  // namespace tavrel
