// The agent log agent.log: one timestamped line per event, shared by the agent
// and the commands run by hand, rotated to agent.log.1 past 1 MiB.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "files/os.h"

namespace tavrel {

inline constexpr std::int64_t maxLogSize = 1048576;

// "<timestamp>  <level padded to 5>  <message>\n".
std::string formatLogLine(std::int64_t unixSeconds, std::string_view level, std::string_view message);

class logger {
 public:
  // Writes one entry; never fails. Lines go to the file when it could be
  // opened, and to standard output as well when echo is on.
  void log(std::string_view level, std::string_view message);

  // Sends every later line to standard error too, as the journal takes it: the
  // level as a syslog priority prefix (<6> INFO, <4> WARN, <3> ERROR) and no
  // timestamp, which the journal adds itself.
  void alsoToJournal() { journal_ = true; }

 private:
  friend logger newLogger(bool echo);
  explicit logger(bool echo);
  void reopen();
  void appendToFile(std::string_view line);

  std::mutex mu_;
  fileDescriptor f_;
  bool echo_;
  bool journal_ = false;
};

// Opens the agent log (creating the data directory) for one process. Never
// fails: a log that cannot be opened leaves only the echo.
logger newLogger(bool echo);

}  // namespace tavrel
