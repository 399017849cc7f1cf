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
  std::string_view operands;  // shown after the word in the usage line
  int (*run)(const arguments&);
};

constexpr std::array<command, 8> commandTable{{
    {"connect", "", connectCommand},
    {"disconnect", "", disconnectCommand},
    {"status", "[--json]", statusCommand},
    {"once", "", onceCommand},
    {"run", "", runCommand},
    {"install", "", installCommand},
    {"uninstall", "", uninstallCommand},
    {"version", "", versionCommand},
}};

// "uso: tavrel-wl connect|disconnect|status [--json]|...".
std::string usageLine() {
  std::string line = "uso: tavrel-wl ";
  for (const command& entry : commandTable) {
    if (&entry != &commandTable.front()) line += '|';
    line += entry.word;
    if (!entry.operands.empty()) {
      line += ' ';
      line += entry.operands;
    }
  }
  return line;
}

}  // namespace

std::vector<std::string_view> commandWords() {
  std::vector<std::string_view> words;
  for (const command& entry : commandTable) words.push_back(entry.word);
  return words;
}

int dispatch(int argc, char** argv) {
  prepareConsole();
  if (argc < 2) {
    printErr(usageLine());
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
