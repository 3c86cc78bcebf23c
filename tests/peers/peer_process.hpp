// Starts a test peer as a child process and learns its port from the "LISTENING <port>" line it
// prints once it accepts; stops it (SIGTERM, then SIGKILL) when destroyed. Used by tests and benches.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brenvo::test {

class PeerProcess {
public:
  // How the peer is known to serve: a TCP connect to its port succeeds, or (UDP peers, which
  // bind before they report) the reported port alone.
  enum class Ready { accepting, reported };

  // Throws std::runtime_error when the peer does not report a port within `startup`.
  explicit PeerProcess(const std::vector<std::string>& argv,
                       std::chrono::milliseconds startup = std::chrono::seconds(15),
                       Ready ready = Ready::accepting) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("peer: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("peer: cannot start " + argv[0]);
    }
    port_ = read_port(startup);
    if (port_ == 0) {
      stop();
      throw std::runtime_error("peer: " + argv[0] + " reported no port");
    }
    if (ready == Ready::accepting) wait_until_accepting(startup);
  }

  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { stop(); }

  std::uint16_t port() const { return port_; }

  // SIGSTOP: the peer stays silent (its kernel still accepts connections) until resume().
  void pause() const { kill(pid_, SIGSTOP); }
  void resume() const { kill(pid_, SIGCONT); }
  // Ends the peer at once, as a crash would: its connections are reset.
  void kill_now() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  // The next line the peer printed after its LISTENING line (peers with a log of their own), when
  // one comes within `wait`; without its newline.
  std::optional<std::string> next_line(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const auto end = output_.find('\n');
      if (end != std::string::npos) {
        std::string line = output_.substr(0, end);
        output_.erase(0, end + 1);
        return line;
      }
      if (out_ < 0) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) {
        if (left.count() <= 0) return std::nullopt;
        continue;
      }
      char buf[512];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;  // the peer exited
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }

private:
  std::uint16_t read_port(std::chrono::milliseconds startup) {
    const auto deadline = std::chrono::steady_clock::now() + startup;
    const std::string prefix = "LISTENING ";
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      const std::optional<std::string> line = next_line(left);
      if (!line) return 0;
      const auto at = line->find(prefix);
      if (at != std::string::npos) return static_cast<std::uint16_t>(std::stoul(line->substr(at + prefix.size())));
    }
  }

  void wait_until_accepting(std::chrono::milliseconds startup) const {
    const auto deadline = std::chrono::steady_clock::now() + startup;
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port_);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      close(fd);
      if (ok) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("peer: port reported but not accepting");
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      kill(pid_, SIGCONT);  // a paused peer takes its SIGTERM only once it runs
      int status = 0;
      bool exited = false;
      for (int i = 0; i < 200 && !exited; ++i) {
        exited = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!exited) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;  // read from the peer, not yet taken as lines
  std::uint16_t port_ = 0;
};

}  // namespace brenvo::test
