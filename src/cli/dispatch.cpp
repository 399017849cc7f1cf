/*
 * Turns the command line into one handler call. dispatch readies the process, takes the list
 * option out of the arguments, chooses the list and settles the scope, and only then looks up the
 * first remaining word in commandTable, so a handler starts with both already decided. The same
 * table feeds the help text, the usage line and commandWords, which keeps them in step with what
 * can be run. Each return of dispatch goes through endOfCommand, so a failed write turns even a
 * usage fault's 2 into 1.
 */
#include "cli/commands.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "cli/console.h"
#include "files/paths.h"
#include "files/process.h"
#include "files/text.h"
#include "version.h"

namespace tavrel {

namespace {

int versionCommand(const arguments&) {
  printOut(programVersion);
  return 0;
}

// Declared ahead because the table holds its address while its body walks the table.
int helpCommand(const arguments&);

struct command {
  std::string_view word;
  std::string_view operands;  // shown after the word in the usage line
  std::string_view summary;   // shown by help; a word without one stays out of the usage line
  int (*run)(const arguments&);
};

// Words are written in lower case, since dispatch compares them with a lowered argument. The size
// has to match the rows: one too large would add a row with an empty word and a null run, which an
// empty argument would match.
constexpr std::array<command, 14> commandTable{{
    {"connect", "", "liga a renovação e renova na hora", connectCommand},
    {"disconnect", "", "desliga a renovação; o acesso cai sozinho quando as entradas expiram", disconnectCommand},
    {"status", "[--json]", "mostra o estado (--json: uma linha JSON para scripts)", statusCommand},
    {"check", "[--json]", "examina o que a renovação precisa, sem enviar nada nem gravar nada", checkCommand},
    {"once", "", "uma renovação à mão, conectado ou não", onceCommand},
    {"run", "", "o agente, que renova enquanto o host está conectado", runCommand},
    {"install", "", "(root) instala, habilita e inicia o serviço systemd; --user: o agente só seu", installCommand},
    {"uninstall", "", "(root) para e remove o serviço systemd; --user: o agente só seu", uninstallCommand},
    {"listas", "[--json]", "uma linha por lista: conectada ou não, o agente, o acesso e a primeira expiração",
     listsCommand},
    {"version", "", "mostra a versão", versionCommand},
    // What users type by habit: help in its usual spellings, and --version.
    {"help", "", "", helpCommand},
    {"--help", "", "", helpCommand},
    {"-h", "", "", helpCommand},
    {"--version", "", "", versionCommand},
}};

int helpCommand(const arguments&) {
  std::string text = usageLine() + "\n\ncomandos:\n";
  for (const command& entry : commandTable) {
    if (entry.summary.empty()) continue;
    std::string word(entry.word);
    // Pads to 12 columns, or two spaces past a longer word: "connect" gets five, "disconnect" two,
    // an 11-letter word would take 13.
    word.resize(std::max<std::size_t>(word.size() + 2, 12), ' ');
    text += "  " + word + std::string(entry.summary) + "\n";
  }
  text += "\n  --lista NOME  em qualquer lugar da linha: trabalha na lista NOME (NOME.ini), não na sem nome (config.ini)\n";
  text += "\nO manual completo: man tavrel-wl";
  printOut(text);
  return 0;
}

}  // namespace

std::string usageLine() {
  std::string line = "uso: tavrel-wl [--lista NOME] ";
  for (const command& entry : commandTable) {
    if (entry.summary.empty()) continue;
    // The first row is told by its address, so it has to keep a summary; without one the list
    // would begin with a bar.
    if (&entry != &commandTable.front()) line += '|';
    line += entry.word;
    if (!entry.operands.empty()) {
      line += ' ';
      line += entry.operands;
    }
  }
  return line;
}

std::vector<std::string_view> commandWords() {
  std::vector<std::string_view> words;
  for (const command& entry : commandTable) {
    // help has no summary but is a word of its own; its other spellings and --version stay out.
    if (!entry.summary.empty() || entry.word == "help") words.push_back(entry.word);
  }
  return words;
}

int dispatch(int argc, char** argv) {
  prepareConsole();
  // Before the configuration, and its token, is read.
  closeMemory();
  // The list: --lista NOME (or --lista=NOME) wherever it stands among the
  // arguments, else the environment's; chosen before any file is looked at.
  std::vector<std::string_view> words;
  error listFault;
  const std::optional<std::string> list = takeListOption(argc, argv, words, listFault);
  if (listFault) {
    printErr(*listFault);
    return endOfCommand(2);
  }
  if (list) {
    if (error refused = chooseList(*list)) {
      printErr(*refused);
      return endOfCommand(2);
    }
  }
  if (words.empty()) {
    printErr(usageLine());
    return endOfCommand(2);
  }
  // Root's commands work in the system's scope whoever they become later.
  settleScope();
  // Only the lookup uses the lowered form; the message for an unknown command shows the word as
  // typed.
  const std::string word = toLowerUnicode(words.front());
  for (const command& entry : commandTable) {
    // The handler gets what follows the word, as views into argv, which lives as long as the
    // process.
    if (entry.word == word) return endOfCommand(entry.run(arguments(words.begin() + 1, words.end())));
  }
  printErr("comando desconhecido: " + std::string(words.front()));
  return endOfCommand(2);
}

// None comes back both for a fault and for the unnamed list, so callers look at fault first; rest
// then holds only the arguments seen before the fault.
std::optional<std::string> takeListOption(int argc, char** argv, std::vector<std::string_view>& rest, error& fault) {
  constexpr std::string_view option = "--lista", withValue = "--lista=";
  std::optional<std::string> named;
  // A variable set to nothing counts as not set.
  if (const char* set = std::getenv("TAVREL_WL_LISTA"); set != nullptr && set[0] != '\0') named = set;
  std::optional<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    std::optional<std::string> name;
    if (argument.rfind(withValue, 0) == 0) {
      // "--lista=" alone yields an empty name, which still counts as given and wins over the
      // environment's.
      name = std::string(argument.substr(withValue.size()));
    } else if (argument == option) {
      if (i + 1 >= argc) {
        fault = "--lista precisa de um nome";
        return std::nullopt;
      }
      // The next argument is taken as the name whatever it looks like: "--lista --json" names the
      // list "--json".
      name = argv[++i];
    } else {
      rest.push_back(argument);
      continue;
    }
    if (given && *given != *name) {
      fault = "--lista dada duas vezes, com nomes diferentes: " + *given + " e " + *name;
      return std::nullopt;
    }
    given = name;
  }
  return given ? given : named;
}

}  // namespace tavrel
