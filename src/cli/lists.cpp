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
#include "update/verdict.h"

namespace tavrel {

namespace {

// The lists this user's scope has: the unnamed one, and one for each
// NAME.ini in the configuration directory, in the order of their names.
std::vector<std::string> listsFound() {
  std::vector<std::string> names;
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
  names.insert(names.begin(), "");
  return names;
}

// Whether this user may read anything of the list: its configuration or its data.
bool readable(const std::string& list) {
  return ::access(configPathOf(list).c_str(), R_OK) == 0 ||
         ::access(joinPath({dataDirOf(list), stateFileName}).c_str(), R_OK) == 0;
}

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
  for (const std::string& list : listsFound()) {
    if (!list.empty() && !readable(list)) continue;
    const state record = loadState(dataDirectory{dataDirOf(list)});
    const verdict v = judge(record, now);
    if (json) {
      jsonWriter out(false);
      out.beginObject();
      out.key("name").string(list);
      out.key("enabled").boolean(record.Enabled);
      out.key("agent_alive").boolean(v.agentAlive);
      out.key("access").string(accessWord(v.overall));
      out.key("earliest_expiry").integer(v.earliestHeld);
      out.endObject();
      objects += (objects.empty() ? "" : ",") + out.text();
      continue;
    }
    std::string line = list.empty() ? "(sem nome)" : list;
    const auto column = [&line](std::string_view value, std::size_t width) {
      line.resize(std::max(line.size() + 1, width), ' ');
      line += value;
    };
    column(record.Enabled ? "conectado" : "desconectado", 14);
    column(v.agentAlive ? "rodando" : "parado", 28);
    column(accessShown(v.overall), 38);
    column(v.earliestHeld != 0 ? hourMinuteLocal(v.earliestHeld) : "—", 54);
    text += "\n" + line;
  }
  printOut(json ? "[" + objects + "]" : text);
  return 0;
}

}  // namespace tavrel
