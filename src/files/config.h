// The configuration file config.ini, "key = value" lines, keys in any case:
//   url             the update URL (an empty value is ignored)
//   token           the bearer token; required
//   period_seconds  the renewal period, at least 30 s
//   hook            an absolute path to a program run on each event
//   notificacoes    nao, não, no, false, 0 or off: no desktop notifications
//   monitor         a URL pinged after every push (URL/fail after a failed one)
//   familias        ambas, ipv4 or ipv6: the address families pushed
//   token_file      an absolute path to a file whose first line is the token,
//                   or credencial:NAME, a credential encrypted by systemd-creds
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
  std::string metrics;         // the Prometheus text file the agent keeps; empty for none
  familyChoice families = familyChoice::both;
  std::string tokenFile;  // where the token is read from instead of token; empty for none
  std::vector<ignoredValue> ignored;  // in file order
  // What identified the file, and the token file, as they were read
  // (device, inode, change time, size): a push on record made with other
  // ones may have used another URL or token.
  std::string stamp;
};

// token_file = credencial:NAME: the system service's encrypted credential,
// which systemd decrypts for the service (LoadCredentialEncrypted=) from
// credentialStore/NAME, and root's commands decrypt with systemd-creds.
inline constexpr std::string_view credentialPrefix = "credencial:";
inline constexpr std::string_view credentialStore = "/etc/credstore.encrypted";
// The credential that cfg's token_file names; none when it names a file, or nothing.
std::optional<std::string> credentialName(const config& cfg);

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

// Reads the file at configPath() into cfg, and the token from token_file when
// it names one. Errors: "abrindo <path>: <open failure>" or "config.ini
// grande demais: <size> bytes" with the defaults in cfg, or "config.ini:
// token vazio" with what was read. In the system's scope, a file (or token
// file) that another user than root could change is refused, since the
// service must not read a token, or a hook, that it could choose itself.
error loadConfig(config& cfg, std::chrono::seconds periodFloor = minimumPeriod);
// A warning when the file at path can be read by users it should not (in
// the user's scope anyone but its owner; in the system's, others, or a group
// other than root's and the service's), who then see the token; none when it
// cannot, or cannot be looked at.
std::optional<std::string> exposedTokenWarning(const std::string& path);
// In the system's scope, a warning when the service user cannot read the
// file at path; none otherwise.
std::optional<std::string> unreadableByService(const std::string& path);

// The warnings of both exposedTokenWarning and unreadableByService, for the
// configuration at path and the token file that cfg names, in that order.
std::vector<std::string> tokenWarnings(const std::string& path, const config& cfg);

// The same for the file at path.
error loadConfigFrom(const std::string& path, config& cfg, std::chrono::seconds periodFloor = minimumPeriod);

// Why a configuration file could not be used, for those who word it their own way.
enum class configFault {
  none,
  missing,
  noPermission,
  unreadable,
  notAFile,
  tooLarge,
  noToken,
  unsafe,    // in the system's scope, another user than root could change it
  tokenFile,  // the token file, or token and token_file both set
  badUrl      // a url that no request could be sent to
};

// Why the configuration at path cannot be used, in words for people that
// name the file once: "/etc/tavrel-wl/config.ini não existe", "… não tem
// token". failure is loadConfigFrom's error.
std::string configFaultText(const std::string& path, configFault fault, const error& failure);

// The same, telling the fault beside the error.
error loadConfigFrom(const std::string& path, config& cfg, configFault& fault,
                     std::chrono::seconds periodFloor = minimumPeriod);

}  // namespace tavrel
