// The agent's record keeping: every write of the state file it makes (its
// heartbeat, with what it plans and how it finds the configuration, at every
// pass), counted so that the watch on the file tells them from another
// process's, and what it leaves there when it stops.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "agent/agent_status.h"
#include "error.h"
#include "files/agent_log.h"
#include "files/state_file.h"

namespace tavrel {

// What the agent keeps in the state file while connected, beside its heartbeat.
struct agentKept {
  std::int64_t nextPushAt = 0;  // Unix seconds; 0 for none
  std::int64_t nextPushFor = 0;  // the push (its LastPushAt) it renews; 0 for none
  std::string configError;      // why the configuration cannot be used, for people; "" when it can
  std::string families;         // the families left to push: "ipv4", "ipv6", or "" for both
  // Kept whether connected or not: the file a channel keeps, and a channel's lasting fault.
  std::string keptFile;
  std::string channelFault;
};

class agentRecord {
 public:
  agentRecord(logger& log, const dataDirectory& data, agentStatus& status) : log_(log), data_(data), status_(status) {}

  // Writes update to the state file, as the agent's own write. A file found
  // damaged is written back from what the agent knew at its last save, with
  // the damage noted for the channels, and logged once.
  error save(const std::function<void(state&)>& update, state* saved = nullptr);

  // Writes the heartbeat at wallNow, and, while connected, what is kept.
  // Returns whether the record could be read; record then holds it. One that
  // could not even be read, or written, is told once for as long as it lasts.
  bool beat(std::int64_t wallNow, const agentKept& kept, state& record);

  // Keeps what changed of kept in record and the state file; written again
  // at the next pass where it could not be.
  void keep(state& record, const agentKept& kept);

  // The agent stops at wallNow: its heartbeat and plan go, and it leaves when
  // it told last, so that the next agent tells what changed since.
  void stop(std::int64_t wallNow);

  // How often the agent replaced the state file since it was last asked.
  int takeOwnSaves();

 private:
  logger& log_;
  const dataDirectory& data_;
  agentStatus& status_;
  void settleDamage(state& found);

  // Where the agent beats when it has a runtime directory (looked for until
  // found: the data directory is made by the first save); none: in the
  // state file.
  std::optional<std::string> beatPath_;
  error unreadable_;  // why the last pass could not read the state file
  int ownSaves_ = 0;  // state file writes not yet matched with the watch's events
  std::optional<state> known_;  // as the agent's last save left the file
  std::string damageTold_;      // the damage last logged, while it lasts
};

}  // namespace tavrel
