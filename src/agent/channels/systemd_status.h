// systemd's status text as a channel: what systemctl status shows of the
// agent, sent when what it says changes.
#pragma once

#include <memory>
#include <string>

#include "agent/channels/channel.h"

namespace tavrel {

// The text for v: "desconectado", "erro de configuração: …", "aguardando o
// primeiro push", "último push OK às HH:MM:SS; próxima renovação às
// HH:MM:SS", "último push parcial às HH:MM:SS: IPv4 recusado (HTTP 403);
// próxima tentativa às HH:MM:SS" or "último push falhou às HH:MM:SS; nova
// tentativa às HH:MM:SS".
std::string statusLine(const verdict& v);

// Told by the agent only, of every announcement.
std::unique_ptr<channel> systemdStatusChannel();

}  // namespace tavrel
