// The log as a channel: a push's lines, one per family tried, and what the
// agent tells of a lapse or of a push written down late.
#pragma once

#include <memory>

#include "agent/channels/channel.h"

namespace tavrel {

// Its lines: "push v4 OK ip=… list=… expira=…", "push v6 OK ip=… expira=…",
// "push v6 falhou (normal sem IPv6): …" for a family that does not apply
// here, "push v4 falhou: …" for one that failed; from the agent, also "push
// falhou: v4=…; v6=…" when no family got through, and why a push could not
// be written down; "estado gravado: push das HH:MM:SS"; "acesso expirou às
// HH:MM:SS sem renovação".
std::unique_ptr<channel> logChannel();

}  // namespace tavrel
