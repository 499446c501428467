/*
 * Runs the service as a child process tied to two pipes and speaks plain HTTP to it over loopback
 * sockets. The constructor spawns the child, keeps one end of each pipe and blocks until the child
 * prints its port, which BaseUri and Control then use. Stop ends the child and closes the pipes;
 * the constructor's failure paths call it too, since no destructor runs for an object whose
 * constructor threw.
 */
#include "support/standin_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace Norvi::test {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr int kControlTimeoutSeconds = 60;

// Call this right after the failing call: it reads errno when it runs, and a later call may
// overwrite it.
std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Closes the socket on every way out of Control, including its throws. Copying is deleted because
// two owners would close the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads one line (without its LF) from fd, waiting at most until deadline.
std::string ReadLine(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("stand-in reported no port in time");
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) throw SystemError("poll on the stand-in's stdout");
    // On a time-out, go round again and let the deadline check at the top throw.
    if (ready == 0) continue;
    char c;
    // Reads one byte at a time so that nothing after the LF is taken from the pipe.
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError("read of the stand-in's stdout");
    if (n == 0) throw std::runtime_error("stand-in exited before it reported its port");
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

StandinProcess::StandinProcess(std::string token, std::vector<std::string> extraArgs) : token_(std::move(token)) {
  // Writing i + 1 < size() keeps an empty list from wrapping below zero and skips a final flag
  // without a value. With {"--base-path", "/x"}, basePath_ becomes "/x".
  for (size_t i = 0; i + 1 < extraArgs.size(); ++i) {
    if (extraArgs[i] == "--base-path") basePath_ = extraArgs[i + 1];
  }
  const char* node = std::getenv("SHUTTLE_NODE");
  std::vector<std::string> args = {node ? node : "node", std::string(SHUTTLE_SOURCE_DIR) + "/test/standin/server.js",
                                   "--token", token_, "--watch-stdin"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  // These pointers lead into the strings of args, so args must stay unchanged until the spawn is
  // done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Close-on-exec everywhere, so that no other child inherits our ends; the
  // dup2 onto the child's 0 and 1 clears the flag there.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw SystemError("pipe");
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    throw SystemError("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends must be closed here: while this process held out[1], ReadLine would get no
  // end of file when the child dies early.
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  // posix_spawnp returns its error code instead of setting errno. The pid is not to be relied on
  // then, so it is set to -1 before Stop could signal it.
  if (rc != 0) {
    pid_ = -1;
    Stop();
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
  }
  try {
    std::string line = ReadLine(stdoutFd_, std::chrono::steady_clock::now() + kStartTimeout);
    port_ = std::stoi(line);
  } catch (...) {
    Stop();
    throw;
  }
}

StandinProcess::~StandinProcess() { Stop(); }

// Each member is reset once released, so a second call does nothing. The child gets SIGTERM and 5
// s to leave before SIGKILL.
void StandinProcess::Stop() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    // With WNOHANG, 0 means the child still runs; its pid means it has been reaped.
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (stdoutFd_ >= 0) close(stdoutFd_);
  stdoutFd_ = -1;
}

std::string StandinProcess::BaseUri() const { return "http://127.0.0.1:" + std::to_string(port_) + basePath_; }

std::string StandinProcess::Control(const std::string& method, const std::string& path,
                                    const std::string& jsonBody) const {
  const std::string what = "stand-in " + method + " " + path;
  Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) throw SystemError(what + ": socket");
  timeval timeout{kControlTimeoutSeconds, 0};
  // Limits each recv, not the whole reply: after 60 s without data recv fails and Control throws.
  setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw SystemError(what + ": connect");

  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                        "\r\nConnection: close\r\nContent-Length: " + std::to_string(jsonBody.size()) + "\r\n";
  if (!jsonBody.empty()) request += "Content-Type: application/json\r\n";
  request += "\r\n" + jsonBody;
  for (size_t sent = 0; sent < request.size();) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError(what + ": send");
    sent += static_cast<size_t>(n);
  }

  // The service always sends Content-Length and closes after the reply.
  std::string reply;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError(what + ": recv");
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  size_t headerEnd = reply.find("\r\n\r\n");
  if (headerEnd == std::string::npos) throw std::runtime_error(what + ": incomplete reply");
  std::string statusLine = reply.substr(0, reply.find("\r\n"));
  std::string body = reply.substr(headerEnd + 4);
  // "HTTP/1.1 200 OK": the status is the three digits after the first space.
  size_t space = statusLine.find(' ');
  // In "HTTP/1.1 204 No Content" the space is at index 8 and the character after it is "2", so it
  // passes; a 404 throws.
  if (space == std::string::npos || statusLine.compare(space + 1, 1, "2") != 0) {
    throw std::runtime_error(what + ": " + statusLine + ": " + body);
  }
  return body;
}

}  // namespace Norvi::test
