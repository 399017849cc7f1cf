/*
 * Turns the state record into JSON and back, and loads and saves it under one in-process lock. A
 * load has no way to fail: what went wrong with the file is noted in the record, beside the fields
 * that survived. A save takes the directory's lock, reads, sets a damaged file aside, runs the
 * caller's update and replaces the file, but refuses that last step while the record is still
 * marked as damaged. switchRenewal is such an update, and settles damage by starting from an empty
 * record.
 */
#include "files/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>
#include <unistd.h>

#include "files/atomic_file.h"
#include "files/heartbeat.h"
#include "files/json.h"
#include "files/local_time.h"
#include "files/os.h"
#include "version.h"

namespace tavrel {

namespace {

// Orders loads and saves within this process; the lock on the data directory
// orders saves between processes.
std::mutex stateLock;

// saveState alone uses the temporary name, with both locks held, so one fixed name serves every
// save.
const std::string stateName(stateFileName);
const std::string tmpName = stateName + ".tmp";

// Called from decodeState's table, not up front: a file without the key leaves the optional empty,
// which encodeState then leaves out again.
jsonFields resultSlot(std::optional<pushResult>& slot) {
  if (!slot) slot.emplace();
  return pushResultFields(*slot);
}

// A failure's facts; its end word is kept aside, and told apart once the whole file is read.
jsonFields endingSlot(std::optional<requestEnding>& slot, endingWords& words) {
  if (!slot) slot.emplace();
  return requestEndingFields(*slot, words);
}

// A failure whose end names no end is no failure of record.
void settleSlot(std::optional<requestEnding>& slot, const endingWords& words) {
  if (slot && !settleEnding(*slot, words)) slot.reset();
}

// The record in the data directory dir: the empty one when there is no
// file to read, what could be taken of a damaged one.
state readStateIn(int dir, const dataDirectory& data) {
  // Starts from the defaults, which stay when the file cannot be opened as a regular file;
  // O_NOFOLLOW makes a link count as such a failure.
  state record;
  const std::string shown = data.statePath();
  fileDescriptor file;
  std::string text, damage;
  struct stat info {};
  if (!openRegularFile(dir, stateName, O_RDONLY | O_NOFOLLOW, 0, file, shown, &info)) {
    // Judged by size before anything is read: 1048576 bytes still pass, one more is damage, and
    // the record keeps its defaults.
    if (info.st_size > static_cast<off_t>(maxStateBytes)) {
      damage = "maior que " + std::to_string(maxStateBytes >> 20) + " MiB";
    } else if (error unread = readAll(file.get(), text, shown, maxStateBytes)) {
      damage = *unread;
    } else {
      (void)decodeState(text, record, &damage);
    }
  }
  // A damage text decoded from the file leaves DamageFound false. Only what this read itself found
  // sets the flag, and then replaces the stored text and time.
  if (!damage.empty()) {
    record.Damage = damage;
    record.DamageFound = true;
    record.DamagedAt = unixNow();
  }
  // An agent beats in its runtime directory: every reader sees the newer beat.
  if (const std::optional<std::string> beat = heartbeatPath(data)) {
    // With 100 in the file and a beat of 160, the record says 160; a save that follows writes that
    // into the file too.
    record.AgentAlive = std::max(record.AgentAlive, lastBeat(*beat));
  }
  record.Version = programVersion;
  return record;
}

// Keeps the damaged state file as it is, whatever its size: a second name
// for it, which the new state's rename leaves alone.
error keepDamaged(int dir, const std::string& shownDir) {
  // linkat fails on a name that exists, so a leftover temporary name has to go first. Linking to
  // it and then renaming lets a new copy take the place of an older one, which stays until the
  // rename succeeds.
  const std::string kept(damagedStateFileName), keptTmp = kept + ".tmp";
  (void)::unlinkat(dir, keptTmp.c_str(), 0);
  if (::linkat(dir, stateName.c_str(), dir, keptTmp.c_str(), 0) != 0) return osError("link", shownDir + "/" + kept, errno);
  if (::renameat(dir, keptTmp.c_str(), dir, kept.c_str()) != 0) {
    // Saved because the unlinkat below may overwrite errno.
    const int cause = errno;
    (void)::unlinkat(dir, keptTmp.c_str(), 0);
    return osError("rename", shownDir + "/" + kept, cause);
  }
  return {};
}

}  // namespace

bool decodeState(std::string_view text, state& record, std::string* why) {
  // One holder for each family, so that the end word of one is never settled against the other's
  // facts. Settling follows even a failed decoding, since readStateIn keeps what was taken.
  endingWords end4, end6;
  const bool decoded = decodeJsonObject(text, {
                                    {"enabled", &record.Enabled},
                                    {"changed_at", &record.ChangedAt},
                                    {"last_push_at", &record.LastPushAt},
                                    {"v4", [&record] { return resultSlot(record.V4); }},
                                    {"v6", [&record] { return resultSlot(record.V6); }},
                                    {"agent_alive_at", &record.AgentAlive},
                                    {"failing_since", &record.FailingSince},
                                    {"failed_pushes", &record.FailedPushes},
                                    {"next_push_at", &record.NextPushAt},
                                    {"next_push_for", &record.NextPushFor},
                                    {"last_push_end", &record.LastPushEnd},
                                    {"v4_end", &record.V4End},
                                    {"v6_end", &record.V6End},
                                    {"v4_held_until", &record.V4HeldUntil},
                                    {"v6_held_until", &record.V6HeldUntil},
                                    {"families", &record.Families},
                                    {"config_error", &record.ConfigError},
                                    {"config_stamp", &record.ConfigStamp},
                                    {"v4_failure", [&] { return endingSlot(record.V4Failure, end4); }},
                                    {"v6_failure", [&] { return endingSlot(record.V6Failure, end6); }},
                                    {"v4_server_date", &record.V4ServerDate},
                                    {"v4_received_at", &record.V4ReceivedAt},
                                    {"v6_server_date", &record.V6ServerDate},
                                    {"v6_received_at", &record.V6ReceivedAt},
                                    {"told_at", &record.ToldAt},
                                    {"kept_file", &record.KeptFile},
                                    {"channel_fault", &record.ChannelFault},
                                    {"push_isolation",
                                     [&record] {
                                       // Unlike the slots above, this starts afresh at each call
                                       // instead of filling further what is there.
                                       record.PushIsolation.emplace();
                                       return confinementFields(*record.PushIsolation);
                                     }},
                                    {"damage", &record.Damage},
                                    {"damaged_at", &record.DamagedAt},
                                    {"v6_unavailable", &record.V6Unavailable},
                                    {"version", &record.Version},
                                },
                                why);
  settleSlot(record.V4Failure, end4);
  settleSlot(record.V6Failure, end6);
  return decoded;
}

// Zero, empty and absent values are left out, and read back as the defaults of a fresh record. A
// default record thus gives just enabled, changed_at and version. DamageFound and DamageNotKept
// are never written.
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
  if (record.NextPushFor != 0) out.key("next_push_for").integer(record.NextPushFor);
  if (!record.LastPushEnd.empty()) out.key("last_push_end").string(record.LastPushEnd);
  if (!record.V4End.empty()) out.key("v4_end").string(record.V4End);
  if (!record.V6End.empty()) out.key("v6_end").string(record.V6End);
  if (record.V4HeldUntil != 0) out.key("v4_held_until").integer(record.V4HeldUntil);
  if (record.V6HeldUntil != 0) out.key("v6_held_until").integer(record.V6HeldUntil);
  if (!record.Families.empty()) out.key("families").string(record.Families);
  if (!record.ConfigError.empty()) out.key("config_error").string(record.ConfigError);
  if (!record.ConfigStamp.empty()) out.key("config_stamp").string(record.ConfigStamp);
  if (record.V4Failure) writeRequestEnding(out.key("v4_failure"), *record.V4Failure);
  if (record.V6Failure) writeRequestEnding(out.key("v6_failure"), *record.V6Failure);
  if (record.V4ServerDate != 0) out.key("v4_server_date").integer(record.V4ServerDate);
  if (record.V4ReceivedAt != 0) out.key("v4_received_at").integer(record.V4ReceivedAt);
  if (record.V6ServerDate != 0) out.key("v6_server_date").integer(record.V6ServerDate);
  if (record.V6ReceivedAt != 0) out.key("v6_received_at").integer(record.V6ReceivedAt);
  if (record.ToldAt != 0) out.key("told_at").integer(record.ToldAt);
  if (!record.KeptFile.empty()) out.key("kept_file").string(record.KeptFile);
  if (!record.ChannelFault.empty()) out.key("channel_fault").string(record.ChannelFault);
  if (record.PushIsolation) writeConfinement(out.key("push_isolation"), *record.PushIsolation);
  // Reached in a save only when the update cleared DamageFound but left the text: the file then
  // tells of past damage without being damaged.
  if (!record.Damage.empty()) out.key("damage").string(record.Damage);
  if (record.DamagedAt != 0) out.key("damaged_at").integer(record.DamagedAt);
  // v6_unavailable is read from older files and never written: v6_end says it now.
  out.key("version").string(record.Version);
  out.endObject();
  return out.text();
}

// Takes no lock on the directory: saves replace the file instead of rewriting it in place.
state loadState(const dataDirectory& data) {
  std::lock_guard<std::mutex> hold(stateLock);
  fileDescriptor dir;
  // The reason is dropped and DamageFound stays false: a directory that cannot be opened reads as
  // no state yet, not as damage.
  if (openDirectory(data.path, false, dir)) {
    state empty;
    empty.Version = programVersion;
    return empty;
  }
  return readStateIn(dir.get(), data);
}

// update runs with stateLock held, and that mutex is not recursive: it must not call loadState or
// saveState.
error saveState(const dataDirectory& data, const std::function<void(state&)>& update, state* saved) {
  std::lock_guard<std::mutex> hold(stateLock);
  // Declared before the file lock, so that it is destroyed after it: the lock works on this
  // descriptor.
  fileDescriptor dir;
  if (error failed = openDirectory(data.path, true, dir)) return failed;
  // The lock on the data directory orders the read-modify-write among processes.
  const fileLock held(dir.get(), data.lockPatience);
  if (!held.held()) return "o diretório de dados " + data.path + " está travado por outro processo";

  state record = readStateIn(dir.get(), data);
  std::string damage;
  // Done before update, which may wipe the fields the message is made from and may want to tell
  // where the file went. Failing to keep the copy does not stop the save; it only changes the
  // text.
  if (record.DamageFound) {
    if (error notKept = keepDamaged(dir.get(), data.path)) record.DamageNotKept = *notKept;
    damage = damageText(record);
  }
  update(record);
  // Set again after update, which may have put a blank record in place.
  record.Version = programVersion;
  // Copied before the write, so the caller gets the record even when the save then fails.
  if (saved != nullptr) *saved = record;
  if (record.DamageFound) {
    return damage + " (rode: " + commandFor("connect") + " ou " + commandFor("disconnect") +
           ", que gravam um estado novo)";
  }
  return replaceFileAt(dir.get(), stateName, tmpName, encodeState(record), 0600, data.path);
}

// Tells the truth about the copy only after keepDamaged was tried, as in saveState: an empty
// DamageNotKept is taken to mean that it was kept.
std::string damageText(const state& record) {
  return "estado danificado: " + record.Damage + "; " +
         (record.DamageNotKept.empty() ? "guardado em " + std::string(damagedStateFileName)
                                       : "não foi guardado (" + record.DamageNotKept + ")");
}

error switchRenewal(const dataDirectory& data, bool enabled, bool keepWhenSo, std::string* damage) {
  const error notSaved = saveState(data, [&](state& record) {
    // A damaged record starts afresh with the user's choice.
    if (record.DamageFound) {
      // Taken before the reset below, which clears the text and DamageFound alike; the cleared
      // flag is what lets saveState write.
      if (damage != nullptr) *damage = damageText(record);
      record = state{};
    }
    // Ends only the update: saveState still writes the record back, with its ChangedAt untouched.
    if (keepWhenSo && record.Enabled == enabled) return;
    record.Enabled = enabled;
    record.ChangedAt = unixNow();
  });
  if (notSaved) return "não foi possível gravar o estado: " + *notSaved;
  return {};
}

}  // namespace tavrel
