// Child processes for outside tools: posix_spawnp with a pipe for standard output, a deadline
// after which the child's process group is killed, and the child always reaped.
#include "daemon/mgmt/ops/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace brenvo::mgmt::ops {

namespace {

std::string child_errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

struct ChildFd {
  int fd = -1;
  ~ChildFd() {
    if (fd >= 0) ::close(fd);
  }
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_ready = false;
  bool attr_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attr_ready) posix_spawnattr_destroy(&attr);
  }
};

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

enum class Reaped { exited, lost, running };

// Waits for the child until the deadline. `lost` when its status went elsewhere (an ignored
// SIGCHLD reaps children by itself): the outcome is then unknown, never a success.
Reaped reap_by(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return Reaped::exited;
    if (done < 0 && errno != EINTR) return Reaped::lost;
    if (remaining_ms(deadline) == 0) return Reaped::running;
    ::poll(nullptr, 0, 5);
  }
}

}  // namespace

std::expected<ChildOutcome, std::string> run_child(const std::string& program, const std::vector<std::string>& args,
                                                   ChildLimits limits) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(child_errno_text(errno));
  ChildFd read_end{pipe_fds[0]};
  ChildFd write_end{pipe_fds[1]};

  SpawnSetup setup;
  if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return std::unexpected(child_errno_text(rc));
  setup.actions_ready = true;
  if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return std::unexpected(child_errno_text(rc));
  setup.attr_ready = true;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, write_end.fd, 1);
  posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  // Descriptors the daemon opened without close-on-exec (sockets, databases) stay out of the tool.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // Its own process group, so a time-out ends whatever the tool started too; the daemon's blocked
  // signals and ignored dispositions are not the tool's.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ); rc != 0) {
    return std::unexpected(child_errno_text(rc));
  }
  ::close(std::exchange(write_end.fd, -1));

  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  ChildOutcome outcome;
  bool eof = false;
  char buffer[4096];
  while (!eof) {
    const int wait_ms = remaining_ms(deadline);
    if (wait_ms == 0) break;
    pollfd pfd{read_end.fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(read_end.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      break;
    }
    const std::size_t room = limits.max_output - std::min(limits.max_output, outcome.output.size());
    outcome.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
  int status = 0;
  const Reaped reaped = eof ? reap_by(pid, deadline, status) : Reaped::running;
  if (reaped == Reaped::lost) return outcome;
  if (reaped == Reaped::running) {
    outcome.timed_out = true;
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return outcome;
  }
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

std::filesystem::path current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace brenvo::mgmt::ops
