// The events that the channels tell of (the hook, the desktop, a monitor).
#pragma once

#include <string_view>

namespace tavrel {

enum class pushEvent {
  none,
  released,        // "liberado": access is whole again
  addressChanged,  // "ip-mudou": access still, on another address
  failed,          // "falhou": a family that applies stopped getting through, or the configuration broke
  expired          // "expirou": every entry of the last success lapsed
};

// The event's word, as a hook receives it: "liberado", "ip-mudou", "falhou",
// "expirou"; "" for none.
std::string_view eventWord(pushEvent event);

}  // namespace tavrel
