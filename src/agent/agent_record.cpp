#include "agent/agent_record.h"

#include <utility>

#include "files/heartbeat.h"

namespace tavrel {

namespace {

void apply(state& record, const agentKept& kept) {
  record.KeptFile = kept.keptFile;
  record.ChannelFault = kept.channelFault;
  if (!record.Enabled) {
    record.NextPushAt = record.NextPushFor = 0;
    record.ConfigError.clear();
    return;
  }
  record.NextPushAt = kept.nextPushAt;
  record.NextPushFor = kept.nextPushFor;
  record.ConfigError = kept.configError;
  record.Families = kept.families;
}

// Whether record already holds what kept would write.
bool holds(const state& record, const agentKept& kept) {
  state applied = record;
  apply(applied, kept);
  return applied == record;
}

}  // namespace

error agentRecord::save(const std::function<void(state&)>& update, state* saved) {
  state result;
  bool damaged = false;
  error failed = saveState(
      data_,
      [&](state& record) {
        damaged = record.DamageFound;
        if (damaged) settleDamage(record);
        update(record);
      },
      &result);
  if (!failed) {
    ++ownSaves_;
    known_ = result;
    if (!damaged) damageTold_.clear();
  }
  if (saved != nullptr) *saved = result;
  return failed;
}

// The agent was renewing: it goes on, and what the damaged file held is
// what it knew at its last save (an agent that knew nothing yet keeps what
// could be taken of the file).
void agentRecord::settleDamage(state& found) {
  const std::string told = damageText(found);
  if (told != damageTold_) log_.log("ERROR", told);
  damageTold_ = told;
  state restored = known_.value_or(found);
  restored.Damage = found.Damage;
  restored.DamagedAt = found.DamagedAt;
  restored.DamageFound = false;
  restored.DamageNotKept.clear();
  found = restored;
}

bool agentRecord::beat(std::int64_t wallNow, const agentKept& kept, state& record) {
  // In the runtime directory, where a beat writes nothing to disk: the state
  // file is read, and written only when what the agent keeps there changed.
  if (!beatPath_) beatPath_ = heartbeatPath(data_);
  // Where that cannot be written, the beat goes to the state file, as
  // without a runtime directory.
  if (beatPath_ && !beatAt(*beatPath_, wallNow)) {
    record = loadState(data_);
    if (!record.DamageFound && holds(record, kept)) {
      unreadable_ = {};
      status_.upkeep("batimento não gravado", {});
      return true;
    }
  }
  bool read = false;
  const error notSaved = save(
      [&](state& s) {
        read = true;
        s.AgentAlive = wallNow;
        apply(s, kept);
      },
      &record);
  // A state file that could not even be read (locked by another process, a
  // directory root must not write in) ends the pass; one that could be read
  // but not written loses the heartbeat, and status then calls the agent
  // stopped. Each is told once for as long as it lasts.
  if (!read) {
    if (notSaved != unreadable_) log_.log("ERROR", "estado: " + *notSaved);
    unreadable_ = notSaved;
    return false;
  }
  unreadable_ = {};
  status_.upkeep("batimento não gravado", notSaved);
  return true;
}

void agentRecord::keep(state& record, const agentKept& kept) {
  if (holds(record, kept)) return;
  const auto keeping = [&kept](state& s) {
    if (s.AgentAlive != 0) apply(s, kept);
  };
  // Written again at the next pass otherwise; shown as meant meanwhile.
  if (save(keeping, &record)) keeping(record);
}

void agentRecord::stop(std::int64_t wallNow) {
  if (beatPath_) clearBeat(*beatPath_);
  // A heartbeat that cannot be cleared ages out of status within 45 s.
  (void)save([wallNow](state& record) {
    record.AgentAlive = 0;
    record.NextPushAt = record.NextPushFor = 0;
    record.ToldAt = wallNow;
  });
}

int agentRecord::takeOwnSaves() { return std::exchange(ownSaves_, 0); }

}  // namespace tavrel
