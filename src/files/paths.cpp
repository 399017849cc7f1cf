#include "files/paths.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "files/os.h"

namespace tavrel {

namespace {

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

std::optional<scope> settled;

scope scopeNow() {
  return runningAsRoot() || environment("TAVREL_WL_SCOPE") == "system" ? scope::system : scope::user;
}

}  // namespace

scope workingScope() { return settled ? *settled : scopeNow(); }

bool systemScope() { return workingScope() == scope::system; }

void settleScope() { settled = scopeNow(); }

std::string dataDir() {
  if (std::string dir = environment("TAVREL_WL_DIR"); !dir.empty()) return dir;
  if (systemScope()) return std::string(systemDataDir);
  return joinPath({environment("HOME"), ".local", "share", "tavrel-wl"});
}

std::string configPath() {
  if (systemScope()) return std::string(systemConfigPath);
  return joinPath({environment("HOME"), ".config", "tavrel-wl", "config.ini"});
}

dataDirectory commandDataDirectory() { return {dataDir()}; }

std::string dataDirectory::statePath() const { return joinPath({path, stateFileName}); }

std::string dataDirectory::logPath() const { return joinPath({path, logFileName}); }

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  if (joined.empty()) return "";

  const bool absolute = joined.front() == '/';
  std::vector<std::string_view> kept;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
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

}  // namespace tavrel
