// listas: every list of this scope, one line each, the unnamed one first.
#include <algorithm>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/status.h"
#include "files/json.h"
#include "files/local_time.h"
#include "files/os.h"
#include "files/paths.h"
#include "files/state_file.h"
#include "files/text.h"
#include "service/installer.h"
#include "update/verdict.h"

namespace tavrel {

namespace {

// The lists this user's scope has: the unnamed one, one for each NAME.ini in
// the configuration directory, and one for each service installed, whose
// file may be gone, in the order of their names.
std::vector<std::string> listsFound() {
  std::vector<std::string> names = installedListNames();
  if (DIR* dir = ::opendir(configDir().c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string file = entry->d_name;
      if (file.size() <= 4 || file.substr(file.size() - 4) != ".ini") continue;
      const std::string name = file.substr(0, file.size() - 4);
      // config.ini is the unnamed list's: its name is refused as a list's.
      if (!listNameFault(name)) names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  names.insert(names.begin(), "");
  return names;
}

// Whether this user may read anything of the list: its configuration or its
// data; or, for a service installed whose file is gone, the service is there.
bool readable(const std::string& list, const std::vector<std::string>& installed) {
  const bool configured = ::access(configPathOf(list).c_str(), F_OK) == 0;
  return ::access(configPathOf(list).c_str(), R_OK) == 0 ||
         ::access(joinPath({dataDirOf(list), stateFileName}).c_str(), R_OK) == 0 ||
         (!configured && std::find(installed.begin(), installed.end(), list) != installed.end());
}

// The columns of a line: each value starting at its column, counted in
// characters as a terminal shows them, not in bytes ("—" is one).
class tableLine {
 public:
  explicit tableLine(std::string first) : text_(std::move(first)), width_(shownWidth(text_)) {}
  void column(std::string_view value, std::size_t at) {
    const std::size_t pad = std::max<std::size_t>(1, at > width_ ? at - width_ : 1);
    text_.append(pad, ' ');
    text_ += value;
    width_ += pad + shownWidth(value);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::size_t width_;
};

std::string_view accessShown(access overall) {
  switch (overall) {
    case access::whole: return "liberado";
    case access::partial: return "parcial";
    case access::none: return "nenhum";
    case access::configBroken: return "erro de config";
    case access::disconnected: break;
  }
  return "—";
}

}  // namespace

int listsCommand(const arguments& args) {
  const bool json = !args.empty() && args[0] == "--json";
  const std::int64_t now = wallClockNanoseconds();
  std::string objects;  // the JSON array's members
  std::string text = "LISTA         ESTADO        AGENTE    ACESSO          EXPIRA";
  const std::vector<std::string> installed = installedListNames();
  for (const std::string& list : listsFound()) {
    if (!list.empty() && !readable(list, installed)) continue;
    const state record = loadState(dataDirectory{dataDirOf(list)});
    const verdict v = judge(record, now);
    // A list whose service is installed and whose file is gone renews nothing.
    const bool configured = list.empty() || ::access(configPathOf(list).c_str(), F_OK) == 0;
    if (json) {
      jsonWriter out(false);
      out.beginObject();
      out.key("name").string(list);
      out.key("enabled").boolean(record.Enabled);
      out.key("agent_alive").boolean(v.agentAlive);
      out.key("access").string(accessWord(v.overall));
      out.key("earliest_expiry").integer(v.earliestHeld);
      out.key("configured").boolean(configured);
      out.endObject();
      objects += (objects.empty() ? "" : ",") + out.text();
      continue;
    }
    tableLine line(list.empty() ? "(sem nome)" : list);
    line.column(record.Enabled ? "conectado" : "desconectado", 14);
    line.column(v.agentAlive ? "rodando" : "parado", 28);
    line.column(configured ? accessShown(v.overall) : "sem " + list + ".ini", 38);
    line.column(v.earliestHeld != 0 ? hourMinuteLocal(v.earliestHeld) : "—", 54);
    text += "\n" + line.text();
  }
  printOut(json ? "[" + objects + "]" : text);
  return 0;
}

}  // namespace tavrel
