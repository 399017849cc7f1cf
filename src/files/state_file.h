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
#include "files/push_record.h"
#include "files/sandbox.h"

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
  // The push (its LastPushAt) that NextPushAt was planned after: a command
  // writes both with its push, and an agent that takes the push up keeps its plan.
  std::int64_t NextPushFor = 0;
  // How the last push ended ("ok", "refused", "unanswered", "not-sent"), so
  // that an agent can plan from a push it did not make; empty in older files.
  std::string LastPushEnd;
  // How each family's last request ended ("ok", "refused", "unanswered",
  // "not-sent", "not-applicable": this host has no way to the server over
  // that family, which is normal); empty in older files and for a family
  // that was not tried.
  std::string V4End;
  std::string V6End;
  // The expiry of each family's last success, kept across its failures: the
  // entry the server still holds.
  std::int64_t V4HeldUntil = 0;  // Unix seconds, by the server's clock
  std::int64_t V6HeldUntil = 0;  // Unix seconds, by the server's clock
  // How each family's last request failed, as facts; none after a success
  // (and in older files, whose V4End and error text tell it).
  std::optional<requestEnding> V4Failure;
  std::optional<requestEnding> V6Failure;
  // The answer that granted the entry held: the server's Date, and when it
  // came by this host's clock (Unix seconds), so that the entry's lapse is
  // counted on this host's clock; 0 where the answer had no Date.
  std::int64_t V4ServerDate = 0;
  std::int64_t V4ReceivedAt = 0;
  std::int64_t V6ServerDate = 0;
  std::int64_t V6ReceivedAt = 0;
  // When the agent last told the channels what became of the access (Unix
  // seconds), kept when it stops: an agent that starts tells what changed
  // since, a lapse while it was away included.
  std::int64_t ToldAt = 0;
  // The configuration as the agent last read it: the families it pushes
  // ("ipv4" or "ipv6" when the user left the other out; empty for both),
  // and why it cannot be used, in words for people (empty when it can).
  std::string Families;
  std::string ConfigError;
  // The configuration file the last push was made with, as config's stamp
  // identifies it: an agent that takes up a push it did not make knows
  // whether the URL and token may have changed since.
  std::string ConfigStamp;
  // The file the agent keeps for the user beside its own (a metrics file),
  // which uninstall removes; and a fault that lasts in a channel of the
  // agent's (a file it cannot write), in words for people.
  std::string KeptFile;
  std::string ChannelFault;
  // How the agent's push child was confined at its last push, as it told:
  // check shows the service's own walls, not only its own probe's.
  std::optional<confinement> PushIsolation;
  // Why the state file could not be read as a state, and when that was
  // found (Unix seconds): the agent writes the record back from what it knew
  // with these, which the next recorded push, or the user's switch, clears.
  std::string Damage;
  std::int64_t DamagedAt = 0;
  // Not in the file: this read found the file damaged (Damage says why, and
  // the record holds what could be taken of it). Such a record is written
  // only by one that settles it (see saveState). DamageNotKept: why the
  // damaged file could not be kept beside the state.
  bool DamageFound = false;
  std::string DamageNotKept;
  // Written by older versions beside a failed V6: whether its request reached
  // no server. Read only, for a file that has no V6End.
  std::optional<bool> V6Unavailable;
  std::string Version;

  bool operator==(const state&) const = default;
};

// Decodes the file's text into record; false when it was damaged (the fields
// that could be taken are kept), why then receiving the reason.
bool decodeState(std::string_view text, state& record, std::string* why = nullptr);

// The file's indented form, without a final line break.
std::string encodeState(const state& record);

// A state file larger than this is damaged: it reads as the empty record.
inline constexpr std::size_t maxStateBytes = 1 << 20;

// The record as stored now. Never fails: a missing file, or anything but a
// regular file, reads as the empty record; a damaged or oversized one as what
// could be taken of it, with DamageFound and Damage set. Version is always
// the program's.
state loadState(const dataDirectory& data);

// Reads the record, lets update change it, and writes it back by replacing the
// file. Other processes' updates are held off for the whole read-modify-write,
// so none of them is lost. update runs only once the record could be read under
// that hold; saved, when given, then receives the updated record. Fails when the
// change did not reach the disk: the data directory cannot be made, is unsafe
// for root, stays locked by another process, or the file cannot be written
// (the old one then stays).
// A damaged file is first kept as damagedStateFileName (the newest one), and
// its record is written only when update settles it (clears DamageFound):
// otherwise the save fails with why, and the file stays as it was.
error saveState(const dataDirectory& data, const std::function<void(state&)>& update, state* saved = nullptr);

// What a damaged record says of the file: "estado danificado: <why>;
// guardado em state.json.danificado" (or why it could not be kept).
std::string damageText(const state& record);

// The user's switch of renewal, written down: an agent that never sees it
// would go on renewing after a disconnect. A switch that is already so is
// written again, its time with it, unless keepWhenSo (an install finds the
// host connected, and the connect on record stays the one that counts). A
// damaged record is replaced by a fresh one with the switch alone; damage,
// when given, then receives damageText of it.
error switchRenewal(const dataDirectory& data, bool enabled, bool keepWhenSo = false, std::string* damage = nullptr);

}  // namespace tavrel
