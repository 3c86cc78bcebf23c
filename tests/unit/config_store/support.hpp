// Helpers of the configuration store tests: temporary directories, the sqlite3 command line to
// make and inspect files as another program would, and a process that holds a file's lock.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace brenvo::testing {

using ::brenvo::test::TempDir;

struct CliResult {
  int status = -1;
  std::string out;  // standard output and standard error
};

// Runs `sqlite3 -bail <db>` with the SQL on its standard input; the path goes to the program as
// an argument of its own, so quotes in it need no escaping.
inline CliResult sqlite3_cli(const std::filesystem::path& db, std::string_view sql) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::string path = db.string();
  std::vector<char*> argv = {const_cast<char*>("sqlite3"), const_cast<char*>("-bail"), path.data(),
                             nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  CliResult result;
  if (rc == 0) {
    std::string text(sql);
    text += "\n";
    (void)!::write(in[1], text.data(), text.size());
  }
  ::close(in[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) result.out.append(buf, n);
  ::close(out[0]);
  if (rc != 0) return result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A sqlite3 process that holds an exclusive lock on a (rollback-journal) database until release.
class LockHolder {
public:
  explicit LockHolder(const std::filesystem::path& db, const std::filesystem::path& marker) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string path = db.string();
    std::vector<char*> argv = {const_cast<char*>("sqlite3"), path.data(), nullptr};
    if (::posix_spawnp(&pid_, "sqlite3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    stdin_ = in[1];
    // The marker appears once the lock is held: the commands run in order.
    const std::string cmds = "BEGIN EXCLUSIVE;\n.shell touch '" + marker.string() + "'\n";
    (void)!::write(stdin_, cmds.data(), cmds.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(marker) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    locked_ = std::filesystem::exists(marker);
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool locked() const { return locked_; }

  // Closing its input ends the program, which rolls back and lets go of the lock.
  void release() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool locked_ = false;
};

}  // namespace brenvo::testing
