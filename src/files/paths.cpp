/*
 * Works out where data, settings and the default server address are found. The paths follow from
 * the environment, the scope and the chosen list, and are built anew at each call. Two variables
 * here hold state, the settled scope and the chosen list, so settleScope and chooseList must run
 * before the paths that are to reflect them are asked for.
 */
#include "files/paths.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "files/os.h"
#include "files/text.h"

namespace tavrel {

namespace {

// An unset variable and an empty one read alike.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::string_view defaultHost() { return TAVREL_WL_DEFAULT_HOST; }

std::string defaultUrl() {
  std::string url = "https://";
  url += defaultHost();
  url += "/update.php";
  return url;
}

namespace {

// Empty until settleScope runs; from then on the scope stays put even if the effective user or the
// environment changes.
std::optional<scope> settled;

// Root gets the system scope whatever the variable says.
scope scopeNow() {
  return runningAsRoot() || environment("TAVREL_WL_SCOPE") == "system" ? scope::system : scope::user;
}

}  // namespace

scope workingScope() { return settled ? *settled : scopeNow(); }

bool systemScope() { return workingScope() == scope::system; }

void settleScope() { settled = scopeNow(); }

namespace {

// Empty stands for the unnamed list.
std::string chosenList;

}  // namespace

const std::string& listName() { return chosenList; }

error listNameFault(std::string_view name) {
  const auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; };
  // The empty test comes first because front() needs a character. Neither '/' nor '.' is allowed,
  // so an accepted name stays a single path part when joined to a directory.
  const bool good = !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), allowed) &&
                    name.front() != '-' && name.front() != '_';
  // "config" would read the unnamed list's config.ini, and its token.
  if (good && name == "config") return "nome de lista reservado: \"config\" (é o config.ini da lista sem nome)";
  if (good) return {};
  return "nome de lista inválido: " + quoteText(name) +
         " (de 1 a 32 letras minúsculas sem acento, dígitos, - e _, começando por letra ou dígito)";
}

error chooseList(std::string_view name) {
  // A refused name leaves the earlier choice in place.
  if (error fault = listNameFault(name)) return fault;
  chosenList = name;
  return {};
}

std::string dataDir() { return dataDirOf(chosenList); }

std::string dataDirOf(std::string_view list) {
  // The variable outranks the scope: with /srv/t and the list "casa" the result is /srv/t/casa.
  std::string dir = environment("TAVREL_WL_DIR");
  if (dir.empty()) {
    dir = systemScope() ? std::string(systemDataDir) : joinPath({environment("HOME"), ".local", "share", "tavrel-wl"});
  }
  // Only a named list's is joined: TAVREL_WL_DIR itself stays as it was given.
  return list.empty() ? dir : joinPath({dir, list});
}

// TAVREL_WL_DIR has no say here; it moves the data alone.
std::string configDir() {
  if (systemScope()) return std::string(systemConfigDir);
  return joinPath({environment("HOME"), ".config", "tavrel-wl"});
}

std::string configPath() { return configPathOf(chosenList); }

namespace {

std::string configFileOf(std::string_view list) { return list.empty() ? "config.ini" : std::string(list) + ".ini"; }

}  // namespace

std::string configPathOf(std::string_view list) { return joinPath({configDir(), configFileOf(list)}); }

// Names the system's file even when the process works in the user scope.
std::string systemConfigPathOf(std::string_view list) { return joinPath({systemConfigDir, configFileOf(list)}); }

dataDirectory commandDataDirectory() { return {dataDir()}; }

std::string dataDirectory::statePath() const { return joinPath({path, stateFileName}); }

std::string dataDirectory::logPath() const { return joinPath({path, logFileName}); }

// Works on the text alone and never looks at the disk: "/a", "../b" and "./c" give "/b/c". Nothing
// but empty elements gives "", while parts that cancel out, as in "a/..", give ".".
std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    // Without this an empty first element would put a slash in front and make a relative path
    // absolute.
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  if (joined.empty()) return "";

  const bool absolute = joined.front() == '/';
  // These views point into joined, which must not change while they are in use.
  std::vector<std::string_view> kept;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." takes off the part before it. With none left it is dropped in an absolute path,
      // since the root has no parent, and kept in a relative one: "../../x" stays as it is.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string clean = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) clean += '/';
    clean += kept[i];
  }
  return clean.empty() ? "." : clean;
}

// For the list "casa" and the words "status" this gives "tavrel-wl --lista casa status".
std::string commandFor(std::string_view words) {
  return (listName().empty() ? std::string("tavrel-wl ") : "tavrel-wl --lista " + listName() + " ") +
         std::string(words);
}

}  // namespace tavrel
