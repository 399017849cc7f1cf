/*
 * Line output for the commands and the last step of a process. Failed writes are not returned by
 * the print functions; endOfCommand collects them, so it has to run after the last print.
 */
#include "cli/console.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "files/os.h"

namespace tavrel {

namespace {

void printTo(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  writeStandard(fd, line);
}

}  // namespace

void prepareConsole() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Only EBADF means closed; a descriptor that is open, or fails otherwise, is left as it is.
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is this one.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
  ::signal(SIGPIPE, SIG_IGN);
}

void printOut(std::string_view text) { printTo(STDOUT_FILENO, text); }
void printErr(std::string_view text) { printTo(STDERR_FILENO, text); }

int endOfCommand(int status) {
  const std::optional<std::string> failed = standardWriteFailure();
  if (!failed) return status;
  // Said where it can be: standard error may be the stream that failed.
  const std::string line = "falha ao escrever a saída: " + *failed + "\n";
  (void)writeAll(STDERR_FILENO, line, "stderr");
  return 1;
}

std::string formatDuration(std::chrono::nanoseconds span) {
  // The cast drops fractions: 1.9 s is shown as 1s.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span).count();
  if (seconds < 60) return std::to_string(seconds) + "s";
  std::string text;
  // From an hour on, minutes and seconds still follow, even when zero: 3725 s gives 1h, 62 % 60 =
  // 2m and 5s.
  if (seconds >= 3600) text = std::to_string(seconds / 3600) + "h";
  text += std::to_string(seconds / 60 % 60) + "m";
  text += std::to_string(seconds % 60) + "s";
  return text;
}

}  // namespace tavrel
