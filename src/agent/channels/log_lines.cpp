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
      log.log("INFO", "push " + name + " OK ip=" + visibleText(got.address) +
                          (family == addressFamily::v4 ? " list=" + visibleText(got.list) : std::string()) +
                          " expira=" + timeOfDayLocal(got.expiresAt));
      return;
    case standing::notApplicable:
      // What a host without the family sees: normal, one family is enough.
      log.log("WARN", "push " + name + " falhou (normal sem " + std::string(familyLabel(family)) +
                          "): " + visibleText(got.error));
      return;
    case standing::failed:
      log.log("WARN", "push " + name + " falhou: " + visibleText(got.error));
      return;
    case standing::unknown:
    case standing::leftOut:
      return;
  }
}

class logTeller : public channel {
 public:
  std::string_view name() const override { return "log"; }

  bool wanted(const announcement& what, const config&) const override {
    return what.what != announcement::kind::change;
  }

  error tell(const announcement& what, const config&, logger& log, std::optional<channelRun>&) override {
    switch (what.what) {
      case announcement::kind::push: {
        logFamily(addressFamily::v4, what.is.v4, log);
        logFamily(addressFamily::v6, what.is.v6, log);
        if (what.who != announcedBy::agent) return {};
        if (what.outcome && !what.outcome->gotThrough()) {
          log.log("WARN", "push falhou: " + failureText(what.outcome->v4.record, what.outcome->v6.record));
        }
        if (what.notSaved) log.log("ERROR", "push feito, mas não foi possível gravar o estado: " + *what.notSaved);
        return {};
      }
      case announcement::kind::savedLate:
        log.log("INFO", "estado gravado: push das " + timeOfDayLocal(what.at));
        return {};
      case announcement::kind::lapse:
        log.log("WARN", "acesso expirou às " + timeOfDayLocal(what.at) + " sem renovação");
        return {};
      case announcement::kind::change:
        break;
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<channel> logChannel() { return std::make_unique<logTeller>(); }

}  // namespace tavrel
