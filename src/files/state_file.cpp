#include "files/state_file.h"

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "files/atomic_file.h"
#include "files/json.h"
#include "files/os.h"
#include "version.h"

namespace tavrel {

namespace {

// Orders loads and saves within this process; the lock on the data directory
// orders saves between processes.
std::mutex stateLock;

const std::string stateName(stateFileName);
const std::string tmpName = stateName + ".tmp";

jsonFields resultSlot(std::optional<pushResult>& slot) {
  if (!slot) slot.emplace();
  return pushResultFields(*slot);
}

// The record in the data directory dir; the empty one when it cannot be read
// or decoded.
state readStateIn(int dir, const dataDirectory& data) {
  state record;
  const std::string shown = data.statePath();
  fileDescriptor file;
  std::string text;
  if (!openRegularFile(dir, stateName, O_RDONLY | O_NOFOLLOW, 0, file, shown) && !readAll(file.get(), text, shown, maxStateBytes)) {
    decodeState(text, record);
  }
  record.Version = programVersion;
  return record;
}

}  // namespace

bool decodeState(std::string_view text, state& record) {
  return decodeJsonObject(text, {
                                    {"enabled", &record.Enabled},
                                    {"changed_at", &record.ChangedAt},
                                    {"last_push_at", &record.LastPushAt},
                                    {"v4", [&record] { return resultSlot(record.V4); }},
                                    {"v6", [&record] { return resultSlot(record.V6); }},
                                    {"agent_alive_at", &record.AgentAlive},
                                    {"failing_since", &record.FailingSince},
                                    {"failed_pushes", &record.FailedPushes},
                                    {"next_push_at", &record.NextPushAt},
                                    {"granted_until", &record.GrantedUntil},
                                    {"last_push_end", &record.LastPushEnd},
                                    {"v4_end", &record.V4End},
                                    {"v6_end", &record.V6End},
                                    {"v4_held_until", &record.V4HeldUntil},
                                    {"v6_held_until", &record.V6HeldUntil},
                                    {"families", &record.Families},
                                    {"config_error", &record.ConfigError},
                                    {"config_stamp", &record.ConfigStamp},
                                    {"v6_unavailable", &record.V6Unavailable},
                                    {"version", &record.Version},
                                });
}

std::string encodeState(const state& record) {
  jsonWriter out(true);
  out.beginObject();
  out.key("enabled").boolean(record.Enabled);
  out.key("changed_at").integer(record.ChangedAt);
  if (record.LastPushAt != 0) out.key("last_push_at").integer(record.LastPushAt);
  if (record.V4) writePushResult(out.key("v4"), *record.V4);
  if (record.V6) writePushResult(out.key("v6"), *record.V6);
  if (record.AgentAlive != 0) out.key("agent_alive_at").integer(record.AgentAlive);
  if (record.FailingSince != 0) out.key("failing_since").integer(record.FailingSince);
  if (record.FailedPushes != 0) out.key("failed_pushes").integer(record.FailedPushes);
  if (record.NextPushAt != 0) out.key("next_push_at").integer(record.NextPushAt);
  if (record.GrantedUntil != 0) out.key("granted_until").integer(record.GrantedUntil);
  if (!record.LastPushEnd.empty()) out.key("last_push_end").string(record.LastPushEnd);
  if (!record.V4End.empty()) out.key("v4_end").string(record.V4End);
  if (!record.V6End.empty()) out.key("v6_end").string(record.V6End);
  if (record.V4HeldUntil != 0) out.key("v4_held_until").integer(record.V4HeldUntil);
  if (record.V6HeldUntil != 0) out.key("v6_held_until").integer(record.V6HeldUntil);
  if (!record.Families.empty()) out.key("families").string(record.Families);
  if (!record.ConfigError.empty()) out.key("config_error").string(record.ConfigError);
  if (!record.ConfigStamp.empty()) out.key("config_stamp").string(record.ConfigStamp);
  // v6_unavailable is read from older files and never written: v6_end says it now.
  out.key("version").string(record.Version);
  out.endObject();
  return out.text();
}

state loadState(const dataDirectory& data) {
  std::lock_guard<std::mutex> hold(stateLock);
  fileDescriptor dir;
  if (openDirectory(data.path, false, dir)) {
    state empty;
    empty.Version = programVersion;
    return empty;
  }
  return readStateIn(dir.get(), data);
}

error saveState(const dataDirectory& data, const std::function<void(state&)>& update, state* saved) {
  std::lock_guard<std::mutex> hold(stateLock);
  fileDescriptor dir;
  if (error failed = openDirectory(data.path, true, dir)) return failed;
  // The lock on the data directory orders the read-modify-write among processes.
  const fileLock held(dir.get(), data.lockPatience);
  if (!held.held()) return "o diretório de dados " + data.path + " está travado por outro processo";

  state record = readStateIn(dir.get(), data);
  update(record);
  record.Version = programVersion;
  if (saved != nullptr) *saved = record;
  return replaceFileAt(dir.get(), stateName, tmpName, encodeState(record), 0600, data.path);
}

}  // namespace tavrel
