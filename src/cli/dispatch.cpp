#include "cli/commands.h"

#include <array>
#include <string>

#include "cli/console.h"
#include "files/text.h"
#include "version.h"

namespace tavrel {

namespace {

int versionCommand(const arguments&) {
  printOut(programVersion);
  return 0;
}

struct command {
  std::string_view word;
  int (*run)(const arguments&);
};

constexpr std::array<command, 8> commandTable{{
    {"connect", connectCommand},
    {"disconnect", disconnectCommand},
    {"status", statusCommand},
    {"once", onceCommand},
    {"run", runCommand},
    {"install", installCommand},
    {"uninstall", uninstallCommand},
    {"version", versionCommand},
}};

}  // namespace

int dispatch(int argc, char** argv) {
  if (argc < 2) {
    printErr("uso: tavrel-wl connect|disconnect|status [--json]|once|run|install|uninstall|version");
    return 2;
  }
  const std::string word = toLowerUnicode(argv[1]);
  for (const command& entry : commandTable) {
    if (entry.word == word) return entry.run(arguments(argv + 2, argv + argc));
  }
  printErr(std::string("comando desconhecido: ") + argv[1]);
  return 2;
}

}  // namespace tavrel
