/*
 * Turns a verdict into one line of status text and sends it to systemd when the line differs from
 * the last one sent. Announcements and ticks both end in show, which shares shown_ between them,
 * so a tick that changes nothing sends nothing. statusLine picks the first case that fits, from
 * the most serious down.
 */
#include "agent/channels/systemd_status.h"

#include "agent/systemd_notify.h"
#include "files/local_time.h"

namespace tavrel {

std::string statusLine(const verdict& v) {
  switch (v.overall) {
    case access::disconnected: return "desconectado";
    case access::configBroken: return "erro de configuração: " + v.configError;
    case access::whole:
    case access::partial:
    case access::none: break;
  }
  // Comes before the push results, so damage hides them while it lasts.
  if (!v.stateDamage.empty()) return "estado danificado: " + v.stateDamage + "; renovando com o que o agente sabia";
  if (v.lastPushAt == 0) return "aguardando o primeiro push";
  const std::string when = timeOfDayLocal(v.lastPushAt);
  const std::string next = v.nextAttemptAt != 0 ? timeOfDayLocal(v.nextAttemptAt) : "--:--:--";
  // Whole and none return here, so what follows is the partial case, where only the failed
  // families are named, joined by ", ".
  if (v.overall == access::whole) return "último push OK às " + when + "; próxima renovação às " + next;
  if (v.overall == access::none) return "último push falhou às " + when + "; nova tentativa às " + next;
  std::string failed;
  for (addressFamily family : {addressFamily::v4, addressFamily::v6}) {
    if (v[family].where != standing::failed) continue;
    failed += (failed.empty() ? "" : ", ") + briefFailure(family, v[family]);
  }
  return "último push parcial às " + when + ": " + failed + "; próxima tentativa às " + next;
}

namespace {

class systemdStatusTeller : public channel {
 public:
  std::string_view name() const override { return "status"; }

  bool wanted(const announcement& what, const config&) const override { return what.who == announcedBy::agent; }

  error tell(const announcement& what, const config&, logger&, std::optional<channelRun>&) override {
    show(what.told.is);
    return {};
  }

  // The state, too, at every pass: systemd forgets a service's status when
  // it starts it again, and an agent that finds nothing changed since the
  // last one told has no announcement to make.
  void everyTick(const decision& now, const state&, const config&, logger&, const instant&) override { show(now.is); }

 private:
  void show(const verdict& is) {
    const std::string line = statusLine(is);
    // shown_ starts empty, so a new agent's first line always differs and is sent.
    if (line != shown_) systemd_.send("STATUS=" + line);
    shown_ = line;
  }

  const systemdNotifier systemd_;
  std::string shown_;
};

}  // namespace

std::unique_ptr<channel> systemdStatusChannel() { return std::make_unique<systemdStatusTeller>(); }

}  // namespace tavrel
