// The watch of the stop's deadline at the process's end: a process that would leave while its
// stores still write waits for them up to the deadline, and ends there with the guard's record and
// code.
// Each case runs in a process of its own (the guard is process-wide and ends the process).
#include "daemon/bin/exit_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "daemon/common/async/blocking.hpp"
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

// The guard's code as the daemon's once its stop was accounted: the run's code, else the outlets'
// (here none lost), and 1 when something is still in flight. What the run counted beside them (audit
// records it could not keep) only the run's code holds.
std::function<int(std::optional<int>)> code_counting(std::shared_ptr<std::atomic<std::uint64_t>> in_flight) {
  return [in_flight](std::optional<int> decided) {
    const int code = decided.value_or(0);
    return in_flight->load() > 0 && code == 0 ? 1 : code;
  };
}

std::function<std::uint64_t()> reading(std::shared_ptr<std::atomic<std::uint64_t>> in_flight) {
  return [in_flight] { return in_flight->load(); };
}

// What a blocking call still pending after the run does meanwhile.
enum class Pending {
  hangs,     // a name lookup whose server never answers
  returns,   // a write to disk that ends before the deadline
};

struct LeaveCase {
  const char* name;
  int code;                 // the run's
  std::uint64_t in_flight;  // what the stores still write as the run ends
  bool settles;             // whether that is written before the deadline
  Pending pending;
  milliseconds deadline;    // from the run's end
  int exit_code;
  const char* said;         // what standard error holds
};

class ExitGuardLeave : public ::testing::TestWithParam<LeaveCase> {};

// The end of a run with a blocking call still pending, as the process entry takes it: it leaves at
// once unless a store still writes what would be lost, and never without the deadline's record
// and count when the deadline ends that wait.
TEST_P(ExitGuardLeave, EndsAsTheDeadlineWatchWould) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const LeaveCase c = GetParam();
  EXPECT_EXIT(
      {
        log_to_stderr();
        auto in_flight = std::make_shared<std::atomic<std::uint64_t>>(c.in_flight);
        exit_at_deadline().arm(steady_clock::now() + c.deadline, code_counting(in_flight), reading(in_flight));
        const milliseconds call = c.pending == Pending::hangs ? milliseconds(600'000) : milliseconds(300);
        async::detail::submit_blocking([call] { std::this_thread::sleep_for(call); });
        if (c.settles) {
          std::thread([in_flight] {
            std::this_thread::sleep_for(milliseconds(200));
            in_flight->store(0);
          }).detach();
        }
        std::fputs("run ended\n", stderr);
        if (exit_at_deadline().wait_for_stores(c.code)) {
          exit_at_deadline().finish(c.code);
          std::fputs("closed\n", stderr);
          std::_Exit(c.code);
        }
        exit_at_deadline().leave(c.code);
      },
      ::testing::ExitedWithCode(c.exit_code), c.said);
}

constexpr milliseconds kFar{600'000};

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitGuardLeave,
    ::testing::Values(
        // A name lookup still pending, the stores done: no wait for the deadline, nothing to say.
        LeaveCase{"NothingInFlight", 0, 0, false, Pending::hangs, kFar, 0, "^run ended\n$"},
        // The history's last rows commit within the deadline: kept, and nothing was lost.
        LeaveCase{"WrittenBeforeTheDeadline", 0, 40, true, Pending::hangs, kFar, 0, "^run ended\n$"},
        // Still writing at the deadline: ended there, said and counted.
        LeaveCase{"StillWritingAtTheDeadline", 0, 40, false, Pending::hangs, milliseconds(1500), 1, kClosingRecord},
        // The stop lost batches whose write it gave up on: that write may still finish by the
        // deadline, and the process then closes as usual.
        LeaveCase{"LostWriteEndsBeforeTheDeadline", 1, 0, false, Pending::returns, kFar, 1, "^run ended\nclosed\n$"},
        // Or the deadline comes first: ended there, said.
        LeaveCase{"LostWriteStillRunsAtTheDeadline", 1, 0, false, Pending::hangs, milliseconds(1500), 1,
                  kClosingRecord}),
    [](const ::testing::TestParamInfo<LeaveCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvo::bin
