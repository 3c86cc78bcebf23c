// The watch of the stop's deadline at the process's end: a process that leaves while its stores
// still write waits for them up to the deadline, and ends there with the guard's record and code.
// Each case runs in a process of its own (the guard is process-wide and ends the process).
#include "daemon/bin/exit_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "daemon/logging/logging.hpp"

namespace brenvo::bin {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char* kClosingRecord =
    "bootstrap: \\[ERROR\\] still closing at the stop's deadline \\(a write to disk not finished\\); the process "
    "ends now";

// The log's lines on standard error, where the death test reads them.
void log_to_stderr() {
  logging::InitOptions options;
  options.stdout_writer = [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
  options.stdout_colour = false;
  (void)logging::init(logging::LoggingSettings{}, std::move(options));
}

// The guard's code as the daemon's: the run's code, or 1 when something was still in flight.
std::function<int(std::optional<int>)> code_counting(std::shared_ptr<std::atomic<std::uint64_t>> in_flight) {
  return [in_flight](std::optional<int> decided) {
    const int code = decided.value_or(1);
    return in_flight->load() > 0 && code == 0 ? 1 : code;
  };
}

std::function<std::uint64_t()> reading(std::shared_ptr<std::atomic<std::uint64_t>> in_flight) {
  return [in_flight] { return in_flight->load(); };
}

struct LeaveCase {
  const char* name;
  std::uint64_t in_flight;       // what the stores still write as the run ends
  bool settles;                  // whether it is written meanwhile, before the deadline
  milliseconds deadline;         // from the run's end
  int exit_code;
  const char* said;              // what standard error holds
};

class ExitGuardLeave : public ::testing::TestWithParam<LeaveCase> {};

// The fast exit (a blocking call still pending after the run): it waits for nothing else, but
// never leaves behind a write of the stores without the deadline's record and count.
TEST_P(ExitGuardLeave, EndsAsTheDeadlineWatchWould) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const LeaveCase c = GetParam();
  EXPECT_EXIT(
      {
        log_to_stderr();
        auto in_flight = std::make_shared<std::atomic<std::uint64_t>>(c.in_flight);
        exit_at_deadline().arm(steady_clock::now() + c.deadline, code_counting(in_flight), reading(in_flight));
        std::thread writer;
        if (c.settles) {
          writer = std::thread([in_flight] {
            std::this_thread::sleep_for(milliseconds(200));
            in_flight->store(0);
          });
          writer.detach();
        }
        std::fputs("run ended\n", stderr);
        exit_at_deadline().leave(0);
      },
      ::testing::ExitedWithCode(c.exit_code), c.said);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitGuardLeave,
    ::testing::Values(
        // A name lookup still pending, the stores done: no wait for the deadline, nothing to say.
        LeaveCase{"NothingInFlight", 0, false, milliseconds(600'000), 0, "^run ended\n$"},
        // The history's last rows commit within the deadline: kept, and nothing was lost.
        LeaveCase{"WrittenBeforeTheDeadline", 40, true, milliseconds(600'000), 0, "^run ended\n$"},
        // Still writing at the deadline: ended there, said and counted.
        LeaveCase{"StillWritingAtTheDeadline", 40, false, milliseconds(1500), 1, kClosingRecord}),
    [](const ::testing::TestParamInfo<LeaveCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvo::bin
