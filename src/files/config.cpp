#include "files/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <limits>
#include <optional>
#include <vector>

#include "files/os.h"
#include "files/paths.h"
#include "files/process.h"
#include "files/service_user.h"
#include "files/text.h"
#include "files/url.h"

namespace tavrel {

namespace {

// period_seconds: an optional sign and decimal digits, the rest ignored ("45s"
// reads as 45). No number when nothing matches or it overflows 64 bits.
std::optional<std::int64_t> leadingInteger(std::string_view value) {
  std::size_t at = 0;
  bool negative = false;
  if (at < value.size() && (value[at] == '+' || value[at] == '-')) negative = value[at++] == '-';
  const std::size_t digitsStart = at;
  // Accumulate as a negative number so the most negative value fits too.
  std::int64_t number = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at) {
    const int digit = value[at] - '0';
    if (number < (lowest + digit) / 10) return std::nullopt;
    number = number * 10 - digit;
  }
  if (at == digitsStart) return std::nullopt;
  if (negative) return number;
  if (number == lowest) return std::nullopt;
  return -number;
}

// "nao", "não", "no", "false", "0" or "off", in any case.
bool isNo(std::string_view value) {
  const std::string lowered = toLowerUnicode(value);
  for (std::string_view no : {"nao", "não", "no", "false", "0", "off"}) {
    if (lowered == no) return true;
  }
  return false;
}

void ignore(config& cfg, std::string_view key, std::string_view value, std::string why) {
  cfg.ignored.push_back({std::string(key), std::string(value), std::move(why)});
}

void setPeriod(config& cfg, std::string_view value, std::chrono::seconds periodFloor) {
  constexpr std::int64_t maxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  const std::optional<std::int64_t> seconds = leadingInteger(value);
  if (!seconds) return ignore(cfg, "period_seconds", value, "não é um número");
  if (*seconds < periodFloor.count()) {
    return ignore(cfg, "period_seconds", value, "abaixo de " + std::to_string(periodFloor.count()) + " s");
  }
  if (*seconds > maxSeconds) return ignore(cfg, "period_seconds", value, "grande demais");
  cfg.period = std::chrono::seconds(*seconds);
}

void setFamilies(config& cfg, std::string_view value, std::chrono::seconds) {
  const std::string lowered = toLowerUnicode(value);
  for (familyChoice choice : {familyChoice::both, familyChoice::ipv4, familyChoice::ipv6}) {
    if (lowered == familyChoiceWord(choice)) {
      cfg.families = choice;
      return;
    }
  }
  ignore(cfg, "familias", value, "valor desconhecido");
}

// The keys of the file, each with what its value does.
struct setting {
  std::string_view key;
  void (*apply)(config&, std::string_view value, std::chrono::seconds periodFloor);
};

constexpr setting settings[] = {
    {"url", [](config& cfg, std::string_view value, std::chrono::seconds) {
       if (!value.empty()) cfg.url = value;
     }},
    {"token", [](config& cfg, std::string_view value, std::chrono::seconds) { cfg.token = value; }},
    {"period_seconds", setPeriod},
    {"hook", [](config& cfg, std::string_view value, std::chrono::seconds) { cfg.hook = value; }},
    {"notificacoes", [](config& cfg, std::string_view value, std::chrono::seconds) { cfg.notifications = !isNo(value); }},
    {"monitor", [](config& cfg, std::string_view value, std::chrono::seconds) { cfg.monitor = value; }},
    {"metricas", [](config& cfg, std::string_view value, std::chrono::seconds) { cfg.metrics = value; }},
    {"familias", setFamilies},
    {"token_file", [](config& cfg, std::string_view value, std::chrono::seconds) { cfg.tokenFile = value; }},
};

void applyLine(config& cfg, std::string_view line, std::chrono::seconds periodFloor) {
  line = trimSpace(line);
  if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') return;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return;
  const std::string key = toLowerUnicode(trimSpace(line.substr(0, equals)));
  for (const setting& known : settings) {
    if (known.key == key) known.apply(cfg, trimSpace(line.substr(equals + 1)), periodFloor);
  }
}

// One line of the file, its line feed taken off: false when it is over-long,
// which ends the reading there.
bool takeLine(config& cfg, std::string_view line, std::chrono::seconds periodFloor) {
  if (line.size() > maxConfigLine) return false;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  applyLine(cfg, line, periodFloor);
  return true;
}

std::string fileStamp(const struct stat& info) {
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_ctim.tv_sec) +
         "." + std::to_string(info.st_ctim.tv_nsec) + ":" + std::to_string(info.st_size);
}

std::string tooLarge(off_t size) { return "config.ini grande demais: " + std::to_string(size) + " bytes"; }

// In the system's scope: why a file the service reads its token from may not
// be used, because another user than root could change it, or a directory or
// link on the way; none when only root can.
std::optional<std::string> unsafeConfig(const std::string& path) {
  if (!systemScope()) return std::nullopt;
  std::optional<unsafePlace> unsafe;
  if (error failed = findUnsafeForRoot(path, unsafe)) return *failed;
  if (!unsafe) return std::nullopt;
  return path + " inseguro: " + unsafe->path + " " + unsafe->why +
         "; o serviço só lê uma configuração que só o root pode alterar (corrija com: chown root " + unsafe->path +
         " && chmod go-w " + unsafe->path + ")";
}

// The token in its first line of text: white space trimmed at both ends, as
// a token line of config.ini is, and no longer than such a line may be. The
// one rule of a token file and a credential, wherever it is read.
error takeTokenLine(std::string_view text, const std::string& shown, config& cfg) {
  const std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() > maxConfigLine) return shown + ": a primeira linha é longa demais";
  const std::string_view token = trimSpace(line);
  if (token.empty()) return shown + ": token vazio";
  cfg.token = token;
  return {};
}

bool isCredentialNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// The token from the system service's encrypted credential NAME: as the
// service, the copy systemd decrypted into $CREDENTIALS_DIRECTORY; as root,
// decrypted with systemd-creds, before root is given up.
error readCredential(const std::string& name, config& cfg, configFault& fault) {
  fault = configFault::tokenFile;
  if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
      !std::all_of(name.begin(), name.end(), isCredentialNameCharacter)) {
    return "config.ini: nome de credencial inválido: " + quoteText(name) + " (letras, dígitos, - _ e .)";
  }
  const std::string label = "credencial " + name;
  if (!systemScope()) {
    return "config.ini: token_file = " + std::string(credentialPrefix) + name +
           " só serve ao serviço do sistema: o gerenciador de serviços do usuário deste systemd não carrega "
           "credenciais (use token_file = /caminho)";
  }
  const char* loaded = std::getenv("CREDENTIALS_DIRECTORY");
  if (loaded != nullptr && loaded[0] == '/') {
    const std::string path = joinPath({loaded, name});
    if (::access(path.c_str(), F_OK) != 0) return label + ": não carregada pelo serviço (rode: sudo " + commandFor("install") + ")";
    fileDescriptor file;
    struct stat info {};
    if (error failed = openRegularFile(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW, 0, file, path, &info)) {
      return label + ": " + *failed;
    }
    std::string text;
    if (error failed = readAll(file.get(), text, path, maxConfigBytes)) return label + ": grande demais";
    if (error empty = takeTokenLine(text, label, cfg)) return empty;
    cfg.stamp += "|" + fileStamp(info);
    fault = configFault::none;
    return {};
  }
  if (!runningAsRoot()) return label + ": não carregada pelo serviço (rode: sudo " + commandFor("install") + ")";
  const std::string encrypted = joinPath({credentialStore, name});
  struct stat info {};
  if (::stat(encrypted.c_str(), &info) != 0) {
    return label + ": " + encrypted + " não existe (crie-a com: systemd-creds encrypt --name=" + name + " - " +
           encrypted + ")";
  }
  // Its standard error is kept apart: on success, standard output is the
  // token alone; on failure, the error says why.
  std::string text, why;
  if (error failed = runProgram({"systemd-creds", "decrypt", "--name=" + name, "--newline=no", encrypted, "-"}, &text,
                                true, &why)) {
    const std::string_view said = trimSpace(why);
    return label + ": não decifra (systemd-creds decrypt: " + *failed + (said.empty() ? "" : ": ") +
           visibleText(said) + ")";
  }
  // What the service reads of it, as systemd hands it over, is read so too.
  if (text.size() >= maxConfigBytes) return label + ": grande demais";
  if (error empty = takeTokenLine(text, label, cfg)) return empty;
  cfg.stamp += "|" + fileStamp(info);
  fault = configFault::none;
  return {};
}

// The token from the file at path: its first line, with white space trimmed
// at both ends as a token line of config.ini is. It must be a regular file;
// in the system's scope, one that root alone can change and the service can
// read, so that a mistaken path never sends another file's first line.
error readTokenFile(const std::string& path, config& cfg, configFault& fault) {
  fault = configFault::tokenFile;
  if (path.rfind(credentialPrefix, 0) == 0) return readCredential(path.substr(credentialPrefix.size()), cfg, fault);
  if (path.front() != '/') return "config.ini: token_file precisa ser um caminho absoluto: " + quoteText(path);
  // Never waits on a FIFO, and never takes a device or a directory for a token.
  const fileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return "token_file " + path + ": " + causeText(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return "token_file " + path + ": " + causeText(errno);
  if (!S_ISREG(info.st_mode)) return "token_file " + path + ": não é um arquivo comum";
  if (std::optional<std::string> unsafe = unsafeConfig(path)) return *unsafe;
  if (std::optional<std::string> unread = unreadableByService(path)) {
    return "token_file " + path + ": o serviço (usuário " + std::string(serviceUserName) +
           ") não consegue lê-lo (corrija com: chown root:" + std::string(serviceUserName) + " " + path +
           " && chmod 640 " + path + ", ou rode: sudo " + commandFor("install") + ")";
  }
  // Its first line is all that is read, and all that may be as long as a line of config.ini.
  std::string text(maxConfigLine + 2, '\0');
  std::size_t got = 0;
  while (got < text.size() && std::string_view(text.data(), got).find('\n') == std::string_view::npos) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "token_file " + path + ": " + causeText(errno);
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (text.find('\n') == std::string::npos && got == maxConfigLine + 2) {
    return "token_file " + path + ": a primeira linha é longa demais";
  }
  if (error empty = takeTokenLine(text, path, cfg)) return empty;
  cfg.stamp += "|" + fileStamp(info);
  fault = configFault::none;
  return {};
}

}  // namespace

std::optional<std::string> credentialName(const config& cfg) {
  if (cfg.tokenFile.rfind(credentialPrefix, 0) != 0) return std::nullopt;
  return cfg.tokenFile.substr(credentialPrefix.size());
}

std::string_view familyChoiceWord(familyChoice choice) {
  switch (choice) {
    case familyChoice::ipv4: return "ipv4";
    case familyChoice::ipv6: return "ipv6";
    case familyChoice::both: break;
  }
  return "ambas";
}

std::vector<std::string_view> configKeys() {
  std::vector<std::string_view> keys;
  for (const setting& known : settings) keys.push_back(known.key);
  return keys;
}

config parseConfig(std::string_view text, std::chrono::seconds periodFloor) {
  config cfg;
  cfg.url = defaultUrl();
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    if (!takeLine(cfg, text.substr(0, newline), periodFloor)) break;
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  }
  return cfg;
}

error loadConfig(config& cfg, std::chrono::seconds periodFloor) {
  return loadConfigFrom(configPath(), cfg, periodFloor);
}

std::optional<std::string> exposedTokenWarning(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (systemScope()) {
    // The service's group reads it; root's group is root's; anyone else is exposure.
    const std::optional<serviceUser> service = findServiceUser();
    const bool groupIsOurs = info.st_gid == 0 || (service && info.st_gid == service->gid);
    if ((info.st_mode & S_IROTH) == 0 && ((info.st_mode & S_IRGRP) == 0 || groupIsOurs)) return std::nullopt;
    return "aviso: " + path + " pode ser lido por outros usuários; o token fica exposto (corrija com: chown root:" +
           std::string(serviceUserName) + " " + path + " && chmod 640 " + path + ")";
  }
  if ((info.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::nullopt;
  return "aviso: " + path + " pode ser lido por outros usuários; o token fica exposto (corrija com: chmod 600 " +
         path + ")";
}

std::optional<std::string> unreadableByService(const std::string& path) {
  struct stat info {};
  const std::optional<serviceUser> service = findServiceUser();
  if (!systemScope() || !service || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const bool readable = info.st_uid == service->uid ? (info.st_mode & S_IRUSR) != 0
                        : info.st_gid == service->gid ? (info.st_mode & S_IRGRP) != 0
                                                      : (info.st_mode & S_IROTH) != 0;
  if (readable) return std::nullopt;
  return "aviso: o serviço (usuário " + std::string(serviceUserName) + ") não consegue ler " + path +
         " (corrija com: chown root:" + std::string(serviceUserName) + " " + path + " && chmod 640 " + path +
         ", ou rode: sudo " + commandFor("install") + ")";
}

std::vector<std::string> tokenWarnings(const std::string& path, const config& cfg) {
  std::vector<std::string> warnings;
  for (const std::string& file : {path, credentialName(cfg) ? std::string() : cfg.tokenFile}) {
    if (file.empty()) continue;
    if (std::optional<std::string> exposed = exposedTokenWarning(file)) warnings.push_back(*exposed);
    if (std::optional<std::string> unread = unreadableByService(file)) warnings.push_back(*unread);
  }
  return warnings;
}

std::string configFaultText(const std::string& path, configFault fault, const error& failure) {
  switch (fault) {
    case configFault::none: return "";
    case configFault::missing: return path + " não existe";
    case configFault::noPermission: return path + " não pode ser lido: sem permissão";
    case configFault::notAFile: return path + " não é um arquivo comum";
    case configFault::tooLarge: return path + " é grande demais (o limite é 1 MiB)";
    case configFault::noToken: return path + " não tem token";
    case configFault::unsafe:
    case configFault::tokenFile:
    case configFault::badUrl: return failure.value_or("");
    case configFault::unreadable: break;
  }
  return path + " não pôde ser lido (" + failure.value_or("") + ")";
}

error loadConfigFrom(const std::string& path, config& cfg, std::chrono::seconds periodFloor) {
  configFault fault;
  return loadConfigFrom(path, cfg, fault, periodFloor);
}

error loadConfigFrom(const std::string& path, config& cfg, configFault& fault, std::chrono::seconds periodFloor) {
  cfg = config();
  cfg.url = defaultUrl();
  fault = configFault::none;
  fileDescriptor fd;
  struct stat info {};
  const error failed = openRegularFile(AT_FDCWD, path, O_RDONLY, 0, fd, path, &info);
  const int cause = errno;
  if (failed) {
    // A directory opens but cannot be read, like a file with no token in it.
    if (info.st_mode != 0 && S_ISDIR(info.st_mode)) {
      cfg = parseConfig("", periodFloor);
      fault = configFault::noToken;
      return "config.ini: token vazio";
    }
    fault = info.st_mode != 0 ? configFault::notAFile
            : cause == ENOENT ? configFault::missing
            : cause == EACCES ? configFault::noPermission
                              : configFault::unreadable;
    return "abrindo " + path + ": " + *failed;
  }
  if (info.st_size > static_cast<off_t>(maxConfigBytes)) {
    fault = configFault::tooLarge;
    return tooLarge(info.st_size);
  }
  std::string text;
  if (readAll(fd.get(), text, path, maxConfigBytes)) {
    // Grown past the limit while it was read, or a read error, after which
    // only the complete lines before it count.
    if (::fstat(fd.get(), &info) == 0 && info.st_size > static_cast<off_t>(maxConfigBytes)) {
      fault = configFault::tooLarge;
      return tooLarge(info.st_size);
    }
    const std::size_t lastLineFeed = text.find_last_of('\n');
    text.erase(lastLineFeed == std::string::npos ? 0 : lastLineFeed + 1);
  }
  cfg = parseConfig(text, periodFloor);
  if (::fstat(fd.get(), &info) == 0) cfg.stamp = fileStamp(info);
  if (std::optional<std::string> unsafe = unsafeConfig(path)) {
    fault = configFault::unsafe;
    return *unsafe;
  }
  if (std::optional<std::string> why = urlFault(cfg.url)) {
    fault = configFault::badUrl;
    // Shown without a password it may hold; a URL too damaged to find one in is not shown.
    const std::string shown = redactUrl(cfg.url);
    const bool hidden = shown == cfg.url && cfg.url.find('@') != std::string::npos;
    return "config.ini: url inválida" + (hidden ? std::string() : " " + quoteText(shown)) + ": " + *why;
  }
  if (!cfg.tokenFile.empty()) {
    if (!cfg.token.empty()) {
      fault = configFault::tokenFile;
      return "config.ini: token e token_file ao mesmo tempo; use só um dos dois";
    }
    return readTokenFile(cfg.tokenFile, cfg, fault);
  }
  if (cfg.token.empty()) {
    fault = configFault::noToken;
    return "config.ini: token vazio";
  }
  return {};
}

}  // namespace tavrel
