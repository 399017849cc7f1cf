// The stand-in allow-list server, started for one test on loopback.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::testing {

class standinServer {
 public:
  // extraArgs go to tools/standin/server.py as they are.
  explicit standinServer(std::vector<std::string> extraArgs = {});
  ~standinServer();
  standinServer(const standinServer&) = delete;
  standinServer& operator=(const standinServer&) = delete;

  int port() const { return port_; }
  // "scheme://localhost:PORT" followed by pathAndQuery.
  std::string url(const std::string& pathAndQuery = "/update.php", const std::string& scheme = "http") const;
  // The requests received so far, one JSON object each.
  std::vector<nlohmann::json> requests() const;

 private:
  int pid_ = -1;
  int stdinFd_ = -1;
  int port_ = 0;
  std::string logPath_;
};

// The value of the first header named name (case-insensitive) in a recorded request, or "".
std::string header(const nlohmann::json& request, const std::string& name);
int countHeaders(const nlohmann::json& request, const std::string& name);

}  // namespace tavrel::testing
