/*
 * Gives each event its fixed Portuguese word; none and values outside the enum end in the empty
 * view.
 */
#include "update/push_event.h"

namespace tavrel {

std::string_view eventWord(pushEvent event) {
  switch (event) {
    case pushEvent::released: return "liberado";
    case pushEvent::addressChanged: return "ip-mudou";
    case pushEvent::failed: return "falhou";
    case pushEvent::expired: return "expirou";
    case pushEvent::none: break;
  }
  return "";
}

}  // namespace tavrel
