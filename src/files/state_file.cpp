#include "files/state_file.h"

#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "files/json.h"
#include "files/os.h"
#include "files/paths.h"
#include "version.h"

namespace tavrel {

namespace {

// Orders loads and saves within this process; the lock on the data directory
// orders saves between processes.
std::mutex stateLock;

jsonFields resultSlot(std::optional<pushResult>& slot) {
  if (!slot) slot.emplace();
  return pushResultFields(*slot);
}

state readStateFile() {
  state record;
  std::string text;
  if (!readFile(statePath(), text)) decodeState(text, record);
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
  out.key("version").string(record.Version);
  out.endObject();
  return out.text();
}

state loadState() {
  std::lock_guard<std::mutex> hold(stateLock);
  return readStateFile();
}

state saveState(const std::function<void(state&)>& update) {
  std::lock_guard<std::mutex> hold(stateLock);
  const std::string dir = dataDir();
  makeDirs(dir, 0700);
  // The lock on the data directory orders the read-modify-write among
  // processes. Without the directory there is nothing to lock, and the write
  // fails anyway.
  const fileDescriptor dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const fileLock held(dirFd.get());

  state record = readStateFile();
  update(record);
  record.Version = programVersion;

  const std::string path = statePath();
  replaceFile(path, path + ".tmp", encodeState(record), 0600);
  return record;
}

}  // namespace tavrel
