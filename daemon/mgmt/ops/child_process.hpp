// Runs an outside tool as a child process (argument vector, no shell) with its standard output
// captured, bounded in time and in output; and the path of the running executable.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brenvo::mgmt::ops {

struct ChildLimits {
  std::chrono::milliseconds timeout{10'000};
  std::size_t max_output = 64 * 1024;  // further output is read and dropped
};

struct ChildOutcome {
  std::optional<int> exit_code;  // none when the child ended by a signal
  bool timed_out = false;        // killed (with its process group) when the time ran out
  std::string output;            // standard output, at most max_output bytes
};

// Starts `program` (looked up on PATH when it has no slash) with `args` after it; standard input
// and standard error go to /dev/null, no other descriptor of the daemon reaches the child.
// Blocks until the child has ended and been reaped: call it on the blocking pool. The error is
// the start failure's text.
std::expected<ChildOutcome, std::string> run_child(const std::string& program, const std::vector<std::string>& args,
                                                   ChildLimits limits = {});

// The path of the running executable; empty when it cannot be determined.
std::filesystem::path current_executable();

}  // namespace brenvo::mgmt::ops
