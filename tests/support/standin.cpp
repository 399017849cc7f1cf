#include "support/standin.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavrel::testing {

standinServer::standinServer(std::vector<std::string> extraArgs) {
  char pattern[] = "/tmp/standin-log-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // Readable by the tests' child processes that run as another user.
  ::fchmod(fd, 0644);
  ::close(fd);
  logPath_ = pattern;

  std::vector<std::string> args = {PYTHON3, STANDIN_SERVER, "--log", logPath_, "--watch-stdin", "--lifetime", "300"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int input[2], output[2];
  if (::pipe(input) != 0 || ::pipe(output) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, input[1]);
  posix_spawn_file_actions_addclose(&actions, output[0]);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, PYTHON3, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  if (spawned != 0) throw std::runtime_error("cannot start the stand-in server");
  pid_ = pid;
  stdinFd_ = input[1];

  FILE* out = ::fdopen(output[0], "r");
  char line[64] = {};
  if (std::fgets(line, sizeof line, out) == nullptr || std::sscanf(line, "PORT %d", &port_) != 1) {
    std::fclose(out);
    throw std::runtime_error("the stand-in server did not start");
  }
  std::fclose(out);
}

standinServer::~standinServer() {
  ::close(stdinFd_);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::unlink(logPath_.c_str());
}

std::string standinServer::url(const std::string& pathAndQuery, const std::string& scheme) const {
  return scheme + "://localhost:" + std::to_string(port_) + pathAndQuery;
}

std::vector<nlohmann::json> standinServer::requests() const {
  std::vector<nlohmann::json> all;
  std::ifstream in(logPath_);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) all.push_back(nlohmann::json::parse(line));
  }
  return all;
}

std::string header(const nlohmann::json& request, const std::string& name) {
  for (const auto& pair : request["headers"]) {
    if (::strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) return pair[1].get<std::string>();
  }
  return "";
}

int countHeaders(const nlohmann::json& request, const std::string& name) {
  int count = 0;
  for (const auto& pair : request["headers"]) {
    if (::strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) ++count;
  }
  return count;
}

}  // namespace tavrel::testing
