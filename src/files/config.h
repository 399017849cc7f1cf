// The configuration file config.ini, "key = value" lines, keys in any case:
//   url             the update URL (an empty value is ignored)
//   token           the bearer token; required
//   period_seconds  the renewal period, at least 30 s
//   hook            an absolute path to a program run on each event
//   notificacoes    nao, não, no, false, 0 or off: no desktop notifications
//   monitor         a URL pinged after every push (URL/fail after a failed one)
//   familias        ambas, ipv4 or ipv6: the address families pushed
// The program only reads it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tavrel {

inline constexpr std::chrono::seconds defaultPeriod{300};

// The address families a push sends: both, or the one a host's other family
// never reaches the server by.
enum class familyChoice { both, ipv4, ipv6 };
// "ambas", "ipv4", "ipv6".
std::string_view familyChoiceWord(familyChoice choice);

// A value the reader did not take, and why: check names it.
struct ignoredValue {
  std::string key;
  std::string value;
  std::string why;  // "abaixo de 30 s", "não é um número", "valor desconhecido"

  bool operator==(const ignoredValue&) const = default;
};

// What config.ini sets; the url is empty until a reader puts the default there.
struct config {
  std::string url;
  std::string token;
  std::chrono::nanoseconds period = defaultPeriod;
  std::string hook;            // a program run on each event; empty for none
  bool notifications = true;  // desktop notifications from a user's agent
  std::string monitor;         // a dead man's switch pinged after every push; empty for none
  familyChoice families = familyChoice::both;
  std::vector<ignoredValue> ignored;  // in file order
  // What identified the file as it was read (device, inode, change time,
  // size): a push on record made with another one may have used another
  // URL or token.
  std::string stamp;
};

inline constexpr std::chrono::seconds minimumPeriod{30};
// Lines longer than this end the reading.
inline constexpr std::size_t maxConfigLine = 65535;
// A larger file is no configuration.
inline constexpr std::size_t maxConfigBytes = 1 << 20;

// Applies the lines of a configuration text over the defaults: the one reader
// of the file's format. Never fails; the token is not checked here. A
// period_seconds below periodFloor is not taken; only tests ask for a floor
// other than the 30 s minimum.
config parseConfig(std::string_view text, std::chrono::seconds periodFloor = minimumPeriod);

// The keys the reader knows, in the order of the contract above.
std::vector<std::string_view> configKeys();

// Reads the file at configPath() into cfg. Errors: "abrindo <path>: <open
// failure>" or "config.ini grande demais: <size> bytes" with the defaults in
// cfg, or "config.ini: token vazio" with what was read.
error loadConfig(config& cfg, std::chrono::seconds periodFloor = minimumPeriod);
// A warning when the file at path can be read by users other than its owner,
// who then see the token; none when it cannot, or cannot be looked at.
std::optional<std::string> exposedTokenWarning(const std::string& path);

// The same for the file at path.
error loadConfigFrom(const std::string& path, config& cfg, std::chrono::seconds periodFloor = minimumPeriod);

// Why a configuration file could not be used, for those who word it their own way.
enum class configFault { none, missing, noPermission, unreadable, notAFile, tooLarge, noToken };

// Why the configuration at path cannot be used, in words for people that
// name the file once: "/etc/tavrel-wl/config.ini não existe", "… não tem
// token". failure is loadConfigFrom's error.
std::string configFaultText(const std::string& path, configFault fault, const error& failure);

// The same, telling the fault beside the error.
error loadConfigFrom(const std::string& path, config& cfg, configFault& fault,
                     std::chrono::seconds periodFloor = minimumPeriod);

}  // namespace tavrel
