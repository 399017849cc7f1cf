// The command handlers. Each gets the arguments after the command word and
// returns the process's exit status: 0 when it ran to its end, 1 on failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tavrel {

using arguments = std::vector<std::string_view>;

int connectCommand(const arguments& args);
int disconnectCommand(const arguments& args);
int onceCommand(const arguments& args);
int statusCommand(const arguments& args);
int checkCommand(const arguments& args);
int listsCommand(const arguments& args);
int runCommand(const arguments& args);
int installCommand(const arguments& args);
int uninstallCommand(const arguments& args);

// Picks the handler by the lower-cased first argument; 2 when there is none.
int dispatch(int argc, char** argv);

// The list that --lista NOME or --lista=NOME names wherever it stands among
// the arguments (the same name may be given twice), else TAVREL_WL_LISTA
// when set; none for the unnamed list. rest receives the other arguments in
// order. fault tells an option without its name, or two names. Public for tests.
std::optional<std::string> takeListOption(int argc, char** argv, std::vector<std::string_view>& rest, error& fault);

// The command words, in the order of the usage line, and help. Public for tests.
std::vector<std::string_view> commandWords();
// "uso: tavrel-wl connect|disconnect|status [--json]|...", as printed.
std::string usageLine();

}  // namespace tavrel
