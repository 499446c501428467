// The stand-in cloud-disk service (test/standin/server.js) in a child process,
// for tests and benchmarks. See test/standin/README.md for its endpoints and
// its control API under /__standin/.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace Norvi::test {

// Starts `node <repo>/test/standin/server.js --token <token> <extraArgs>` and
// waits for the port it reports. The node program is $SHUTTLE_NODE, or "node"
// from PATH. The destructor ends the process; the service also ends by itself
// when this process dies, since it watches the pipe on its stdin.
//
// Thread-safety: after construction every method may be called from any
// thread at the same time; Control() opens a connection of its own per call.
class StandinProcess {
 public:
  // Throws std::runtime_error when the process cannot be started or reports
  // no port within 20 s.
  explicit StandinProcess(std::string token = "test-token", std::vector<std::string> extraArgs = {});
  ~StandinProcess();

  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (plus the --base-path given in extraArgs).
  std::string BaseUri() const;
  const std::string& Token() const { return token_; }

  // One blocking HTTP/1.1 request to the service, typically to the control
  // API, e.g. Control("POST", "/__standin/faults", R"({"path":"/upload/single","status":500})").
  // A non-empty jsonBody goes as application/json. Gives the reply body;
  // throws std::runtime_error on a connection failure or a status other than
  // 2xx (the message holds the status line and the body).
  std::string Control(const std::string& method, const std::string& path, const std::string& jsonBody = "") const;

 private:
  void Stop();

  std::string token_;
  std::string basePath_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;   // our end of the child's stdin; closing it ends the child
  int stdoutFd_ = -1;  // our end of the child's stdout
  int port_ = 0;
};

}  // namespace Norvi::test
