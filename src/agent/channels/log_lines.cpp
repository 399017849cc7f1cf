#include "agent/channels/log_lines.h"

#include "files/local_time.h"
#include "files/text.h"

namespace tavrel {

namespace {

// One family's line, as the verdict has it; none for a family not tried.
void logFamily(addressFamily family, const familyVerdict& got, logger& log) {
  const std::string name = family == addressFamily::v6 ? "v6" : "v4";
  // What the server sent is shown with its control characters escaped; the
  // state file keeps it as it came.
  switch (got.where) {
    case standing::granted:
    case standing::lapsed:  // granted by an answer whose expiry had passed already
      log.log("INFO", "push " + name + " OK ip=" + visibleText(got.address) +
                          (family == addressFamily::v4 ? " list=" + visibleText(got.list) : std::string()) +
                          " expira=" + (got.clockDoubt ? "incerta" : timeOfDayLocal(got.expiresAt)));
      return;
    case standing::notApplicable:
      // What a host without the family sees: normal, one family is enough.
      log.log("WARN", "push " + name + " falhou (normal sem " + std::string(familyLabel(family)) +
                          "): " + visibleText(shownEnding(got.how)));
      return;
    case standing::failed:
      log.log("WARN", "push " + name + " falhou: " + visibleText(shownEnding(got.how)));
      return;
    case standing::unknown:
    case standing::leftOut:
      return;
  }
}

// A command's push as the agent tells it in the journal: each family in a few words.
std::string takenUpLine(const announcement& what) {
  std::string line = "push feito por um comando às " + timeOfDayLocal(what.at) + ":";
  for (addressFamily family : {addressFamily::v4, addressFamily::v6}) {
    const familyVerdict& got = what.told.is[family];
    const std::string name = family == addressFamily::v6 ? " v6 " : " v4 ";
    switch (got.where) {
      case standing::granted:
      case standing::lapsed: line += name + "OK ip=" + visibleText(got.address) + ";"; break;
      case standing::failed: line += name + briefEnding(got.how) + ";"; break;
      case standing::notApplicable: line += name + "indisponível;"; break;
      case standing::unknown:
      case standing::leftOut: break;
    }
  }
  line.pop_back();
  return line;
}

// Whose access lapsed, as the line names it: nobody's in particular when
// every entry that applies lapsed, else the one family's (" IPv4").
std::string lapsedWhose(const decision& told) {
  if (told.lapsed.size() != 1) return "";
  const addressFamily other = told.lapsed.front() == addressFamily::v4 ? addressFamily::v6 : addressFamily::v4;
  const standing there = told.is[other].where;
  if (there == standing::leftOut || there == standing::notApplicable) return "";
  return " " + std::string(familyLabel(told.lapsed.front()));
}

void logLapse(const decision& told, logger& log) {
  log.log("WARN", "acesso" + lapsedWhose(told) + " expirou às " + timeOfDayLocal(lapsedAt(told)) + " sem renovação");
}

class logTeller : public channel {
 public:
  std::string_view name() const override { return "log"; }

  bool wanted(const announcement& what, const config&) const override {
    return what.what != announcement::kind::change || what.told.event == pushEvent::expired;
  }

  error tell(const announcement& what, const config&, logger& log, std::optional<channelRun>&) override {
    switch (what.what) {
      case announcement::kind::push: {
        // A lapse that came while the agent's push was under way.
        if (what.who == announcedBy::agent && what.told.event == pushEvent::expired) logLapse(what.told, log);
        logFamily(addressFamily::v4, what.told.is.v4, log);
        logFamily(addressFamily::v6, what.told.is.v6, log);
        // Said when it is first found, not at every push while it lasts.
        if (const auto doubt = clockDoubtOf(what.told.is); doubt && !clockDoubtOf(what.told.was)) {
          log.log("WARN", clockDoubtText(*doubt));
        }
        if (what.who != announcedBy::agent) return {};
        if (what.outcome && !what.outcome->gotThrough()) {
          log.log("WARN", "push falhou: " + cycleFailureText(*what.outcome));
        }
        if (what.notSaved) log.log("ERROR", "push feito, mas não foi possível gravar o estado: " + *what.notSaved);
        return {};
      }
      case announcement::kind::takenUp:
        // Its own lines are in the log file already, written by the command.
        log.toJournalOnly("INFO", takenUpLine(what));
        return {};
      case announcement::kind::savedLate:
        log.log("INFO", "estado gravado: push das " + timeOfDayLocal(what.at));
        if (what.told.event == pushEvent::expired) logLapse(what.told, log);
        return {};
      case announcement::kind::change:
        logLapse(what.told, log);
        return {};
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<channel> logChannel() { return std::make_unique<logTeller>(); }

}  // namespace tavrel
