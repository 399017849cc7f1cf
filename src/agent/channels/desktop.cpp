/*
 * Turns an announcement into a desktop notification in Portuguese and sends it over the user's
 * session bus. The channel class runs in the agent: it asks messageFor whether there is anything
 * to say, finds the bus, and starts a child that makes the bus call through a libsystemd opened at
 * run time. The child reports the notification's id or the failure. told reads that report back
 * into the agent, where the id is kept so that the next notification can replace this one.
 */
#include "agent/channels/desktop.h"

#include <cstdlib>
#include <memory>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "files/local_time.h"
#include "files/os.h"
#include "files/paths.h"
#include "files/shared_library.h"
#include "files/text.h"

namespace tavrel {

namespace {

// The parts of sd-bus the notifications use, from libsystemd.so.0.
struct busApi {
  // The types come from the systemd header through decltype, which evaluates nothing, so these
  // declarations keep the library's signatures without making the program link against it.
  decltype(&::sd_bus_new) create;
  decltype(&::sd_bus_set_address) setAddress;
  decltype(&::sd_bus_set_bus_client) setBusClient;
  decltype(&::sd_bus_start) start;
  decltype(&::sd_bus_set_method_call_timeout) setTimeout;
  decltype(&::sd_bus_call_method) callMethod;
  decltype(&::sd_bus_error_free) freeError;
  decltype(&::sd_bus_message_unref) unrefMessage;
  decltype(&::sd_bus_message_read) readMessage;
  decltype(&::sd_bus_flush_close_unref) close;
};

// Each name must match the field beside it: the name is only a string, so the compiler cannot
// notice a pair that was crossed.
error fillBus(sharedLibrary& library, busApi& api) {
  library.resolve("sd_bus_new", api.create);
  library.resolve("sd_bus_set_address", api.setAddress);
  library.resolve("sd_bus_set_bus_client", api.setBusClient);
  library.resolve("sd_bus_start", api.start);
  library.resolve("sd_bus_set_method_call_timeout", api.setTimeout);
  library.resolve("sd_bus_call_method", api.callMethod);
  library.resolve("sd_bus_error_free", api.freeError);
  library.resolve("sd_bus_message_unref", api.unrefMessage);
  library.resolve("sd_bus_message_read", api.readMessage);
  library.resolve("sd_bus_flush_close_unref", api.close);
  return library.missing();
}

error loadBus(const busApi*& loaded) {
  static lazyLibrary<busApi> library("libsystemd.so.0", fillBus);
  return library.load(loaded);
}

// sd-bus returns errors as negative errno values, so the sign is dropped first: -2 and 2 both give
// the text of errno 2.
std::string errorText(int code) { return errnoText(code < 0 ? -code : code); }

// A notification's body may be read as markup: what comes from outside
// (addresses, the server's words) must not become any.
std::string markupEscaped(std::string_view text) {
  // Built in one pass into a new string, so the ampersands the escapes bring in are not escaped
  // again: a<b&c becomes a&lt;b&amp;c.
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// The text carries its own leading space, so callers put none before it, and an expiry of 0 leaves
// their sentence whole without a time.
std::string grantedUntil(std::int64_t expiresAt) {
  return expiresAt != 0 ? " até " + hourMinuteLocal(expiresAt) : "";
}

// What mends the failure, as the decision names it.
std::string fixText(fixKind fix) {
  switch (fix) {
    case fixKind::token:
      // Only the file's name is shown. For a path without a slash, rfind gives npos, and npos + 1
      // wraps to 0, which keeps the whole path.
      return "Corrija o token em " + configPath().substr(configPath().rfind('/') + 1) + "; " + commandFor("check") +
             " mostra o resto.";
    case fixKind::network: return "Verifique a rede; " + commandFor("check") + " mostra até onde se chega ao servidor.";
    case fixKind::clock:
      return "Confira o relógio deste host (timedatectl): por ele, o certificado do servidor está fora das suas datas; " +
             commandFor("check") + " mostra o resto.";
    case fixKind::configuration: return commandFor("check") + " mostra o que falta.";
    case fixKind::stateFile:
      return "O arquivo foi guardado em " + std::string(damagedStateFileName) +
             "; o agente segue renovando com o que sabia, e " + commandFor("status") + " mostra o quê.";
    case fixKind::answer:
    case fixKind::none: break;
  }
  return commandFor("status") + " mostra a resposta do servidor.";
}

}  // namespace

// Whether there is a message depends on the announcement alone. The channel relies on this: wanted
// asks first, and tell calls again and dereferences the result unchecked.
std::optional<desktopMessage> messageFor(const announcement& what) {
  const decision& told = what.told;
  const verdict& v = told.is;
  switch (told.event) {
    case pushEvent::failed:
      // A broken configuration wins over a damaged state file when both hold, since nothing is
      // renewed until it is mended; the damage is told only when the configuration can be used.
      if (v.overall != access::configBroken && !v.stateDamage.empty()) {
        return desktopMessage{"tavrel-wl: estado danificado",
                              markupEscaped("O arquivo de estado não pôde ser lido: " + visibleText(v.stateDamage) +
                                            "\n" + fixText(told.fix)),
                              "dialog-warning"};
      }
      if (v.overall == access::configBroken) {
        return desktopMessage{"tavrel-wl: acesso não renovado",
                              markupEscaped("A configuração não pode ser usada: " + visibleText(v.configError) +
                                            "\nNada é renovado até corrigi-la; " + fixText(told.fix)),
                              "network-error"};
      }
      return desktopMessage{
          "tavrel-wl: acesso não renovado",
          markupEscaped("A renovação falhou: " + failedFamiliesText(v, true) + "\n" +
                        (v.latestHeld != 0 ? "O acesso já liberado vale" + grantedUntil(v.latestHeld) + ". "
                                           : std::string("O acesso já liberado cai quando expirar. ")) +
                        fixText(told.fix)),
          "network-error"};
    case pushEvent::expired:
      return desktopMessage{"tavrel-wl: acesso expirou",
                            markupEscaped("O acesso liberado expirou às " + hourMinuteLocal(lapsedAt(told)) +
                                          " sem renovação: " + failedFamiliesText(v, true) + "\n" +
                                          fixText(told.fix)),
                            "network-error"};
    case pushEvent::released: {
      // The first access of all is no news; one after a failure or a lapse is.
      if (told.was.lastPushAt == 0) return std::nullopt;
      // With both families granted the body reads "IPv4 A e IPv6 B liberados até" and a time; with
      // one, "IPv4 A liberado até". The time is the earliest expiry among the granted entries, so
      // that it holds for all the addresses named.
      const bool four = v.v4.where == standing::granted, six = v.v6.where == standing::granted;
      std::string addresses;
      if (four) addresses += "IPv4 " + v.v4.address;
      if (six) addresses += (addresses.empty() ? "IPv6 " : " e IPv6 ") + v.v6.address;
      return desktopMessage{"tavrel-wl: acesso restabelecido",
                            markupEscaped(addresses + (four && six ? " liberados" : " liberado") +
                                          grantedUntil(expiriesOf(v, standing::granted).earliest) + "."),
                            "network-transmit-receive"};
    }
    case pushEvent::addressChanged:
    case pushEvent::none:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> sessionBus() {
  if (systemScope()) return std::nullopt;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A variable set to nothing counts as unset, and the runtime directory is tried next.
  if (address != nullptr && address[0] != '\0') return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  // This shows only that the path exists, not that a bus answers there; a dead socket comes out
  // later, as a failure to connect in notifyDesktop.
  if (::access(socket.c_str(), F_OK) != 0) return std::nullopt;
  return "unix:path=" + socket;
}

error notifyDesktop(const std::string& bus, const desktopMessage& message, std::uint32_t replaces, std::uint32_t& id) {
  const busApi* api = nullptr;
  if (error notLoaded = loadBus(api)) return notLoaded;
  sd_bus* connection = nullptr;
  if (const int code = api->create(&connection); code < 0) return "sd_bus_new: " + errorText(code);
  // Closed, and its queue flushed, on every way out.
  const std::unique_ptr<sd_bus, decltype(api->close)> hold(connection, api->close);
  if (const int code = api->setAddress(connection, bus.c_str()); code < 0) {
    return "endereço do barramento: " + errorText(code);
  }
  // Being a bus client makes sd-bus greet the bus daemon when it starts, which a message bus
  // requires before other calls. This and the address must be set before start.
  api->setBusClient(connection, 1);
  // sd-bus counts in microseconds, so a patience of 1 s is passed as 1000000.
  api->setTimeout(connection, std::chrono::duration_cast<std::chrono::microseconds>(busPatience).count());
  if (const int code = api->start(connection); code < 0) return "conectando ao barramento: " + errorText(code);
  sd_bus_error failed{};  // SD_BUS_ERROR_NULL, without its C compound literal
  sd_bus_message* reply = nullptr;
  // The arguments are variadic and follow the signature unchecked: program name, id to replace,
  // icon, summary, body, then an element count of 0 for each of the two empty arrays (actions and
  // hints), and -1, which leaves the display time to the server.
  const int code = api->callMethod(connection, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications", "Notify", &failed, &reply, "susssasa{sv}i",
                                   "tavrel-wl", replaces, message.icon.c_str(), message.summary.c_str(),
                                   message.body.c_str(), 0, 0, -1);
  std::string why;
  // A named D-Bus error says more than the number, so it is preferred. Its text must be copied
  // into why here, before freeError releases it.
  if (code < 0 && failed.name != nullptr) {
    why = std::string(failed.name) + (failed.message != nullptr ? std::string(": ") + failed.message : "");
  } else if (code < 0) {
    why = errorText(code);
  } else if (api->readMessage(reply, "u", &id) < 0) {
    id = 0;  // shown all the same; the next one simply does not replace it
  }
  api->freeError(&failed);
  if (reply != nullptr) api->unrefMessage(reply);
  // Only the call's own result decides: an unreadable reply is still a success, with id 0.
  if (code < 0) return why;
  return {};
}

namespace {

// The child reports the id of the notification shown, or why it was not.
int notifyInChild(const std::string& bus, const desktopMessage& message, std::uint32_t replaces) {
  std::uint32_t id = 0;
  childReport report;
  report.failure = notifyDesktop(bus, message, replaces, id);
  // The 32-bit id fits the report's 64-bit field, so the cast back in told loses nothing.
  report.id = id;
  return handBack(report);
}

// Its two fields live in the agent's process. The child works on a copy of the process, so what it
// learns reaches them only through the report that told reads.
class desktopTeller : public channel {
 public:
  std::string_view name() const override { return "notificacoes"; }

  std::optional<std::pair<std::string, std::string>> setting(const config& cfg) const override {
    return std::pair{std::string("notificações"), std::string(cfg.notifications ? "ligadas" : "desligadas")};
  }

  bool wanted(const announcement& what, const config& cfg) const override {
    return what.who == announcedBy::agent && cfg.notifications && !systemScope() && messageFor(what).has_value();
  }

  error tell(const announcement& what, const config&, logger&, std::optional<channelRun>& run) override {
    const std::optional<std::string> bus = sessionBus();
    if (!bus) return "sem barramento de sessão";
    desktopMessage message = *messageFor(what);
    // A named list's notices say which list they are about.
    if (const std::string& list = listName(); !list.empty()) {
      // Relies on each summary from messageFor beginning with "tavrel-wl". For a list named casa,
      // "tavrel-wl: acesso expirou" becomes "tavrel-wl (lista casa): acesso expirou".
      message.summary.replace(0, std::string_view("tavrel-wl").size(), "tavrel-wl (lista " + list + ")");
    }
    const std::uint32_t replaces = shown_;
    // The bus, text and id are captured by value, and no grace is given: a child still waiting at
    // the limit has nothing to clean up.
    return channelRun::start([bus = *bus, message, replaces] { return notifyInChild(bus, message, replaces); },
                             busPatience, run);
  }

  void told(const channelRun* run, const error& notStarted, logger& log) override {
    std::string why;
    const std::optional<childReport> report = run != nullptr ? reportIn(run->report()) : std::nullopt;
    // The order matters: without a run only notStarted holds the reason, and a run that timed out
    // is told as such whatever it had reported.
    if (run == nullptr) {
      why = *notStarted;
    } else if (run->timedOut()) {
      why = "o barramento não respondeu em " + std::to_string(busPatience.count()) + " s";
    } else if (report && !report->failure) {
      // An id of 0 makes the next notification stand alone. A failure leaves shown_ as it was, so
      // the next attempt still replaces the last one shown.
      shown_ = static_cast<std::uint32_t>(report->id);
      silent_ = false;
      return;
    } else if (report) {
      why = *report->failure;
    } else {
      // The child ended without a readable report, so its end is all there is to tell; end() is
      // empty for status 0, hence the fallback.
      why = "o processo da notificação terminou (" + run->end().value_or("exit status 0") + ")";
    }
    // The bus's words come from outside: escaped, so they cannot forge a line.
    if (!silent_) log.log("INFO", "notificações: não mostradas (" + visibleText(why) + ")");
    silent_ = true;
  }

 private:
  std::uint32_t shown_ = 0;  // the id of the notification on screen, replaced by the next
  bool silent_ = false;      // the last one could not be shown, and that was logged
};

}  // namespace

std::unique_ptr<channel> desktopChannel() { return std::make_unique<desktopTeller>(); }

}  // namespace tavrel
