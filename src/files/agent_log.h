// The agent log agent.log: one timestamped line per event, shared by the agent
// and the commands run by hand, rotated to agent.log.1 past 1 MiB.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "files/os.h"
#include "files/paths.h"

namespace tavrel {

inline constexpr std::int64_t maxLogSize = 1048576;
// The longest a line may wait for a journal that does not read.
inline constexpr std::chrono::milliseconds journalPatience{100};

// "<timestamp>  <level padded to 5>  <message>\n".
std::string formatLogLine(std::int64_t unixSeconds, std::string_view level, std::string_view message);

class logger {
 public:

  // Writes one entry; never fails. Lines go to the file when it can be opened,
  // and to standard output as well when echo is on. A log that could not be
  // opened is tried again at the next line; the first line that reaches it
  // after an outage is preceded by a WARN line that counts the lines lost.
  void log(std::string_view level, std::string_view message);

  // Sends every later line to standard error too, as the journal takes it: the
  // level as a syslog priority prefix (<6> INFO, <4> WARN, <3> ERROR) and no
  // timestamp, which the journal adds itself. A journal that does not read
  // holds a line up for at most journalPatience; lines it could not take are
  // counted in a WARN line of the file log.
  void alsoToJournal();

  // Writes one entry to the journal alone, when lines go there: what the log
  // file already holds, written by another process that has no journal.
  void toJournalOnly(std::string_view level, std::string_view message);

  // Closes the log and opens it afresh by its name, as after it was moved.
  void reopen();

 private:
  friend logger newLogger(const dataDirectory& data, bool echo);
  logger(dataDirectory data, bool echo);
  void open();
  bool appendToFile(std::string_view line);
  void toJournal(std::string_view level, std::string_view message);

  std::mutex mu_;
  dataDirectory data_;
  fileDescriptor f_;
  bool echo_;
  bool journal_ = false;
  std::int64_t lostLines_ = 0;          // lines that found no log to go to
  std::int64_t undeliveredJournal_ = 0;  // lines the journal did not take
};

// Opens the agent log (creating the data directory) for one process. Never
// fails: a log that cannot be opened leaves only the echo, until it can.
logger newLogger(const dataDirectory& data, bool echo);

}  // namespace tavrel
