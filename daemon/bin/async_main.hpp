// The first half of start-up and the final choice of the exit code.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace brenvo::bootstrap {
class DaemonShared;
class Interrupts;
}

namespace brenvo::bin {

// Logging, command line, preflight, configuration, the stores the gateway cannot run without, the
// management listener, then the bootstrap. Returns 0 after a graceful stop (or a check-only
// preflight that passed), 70 after a restart request, 1 on a fatal start-up failure, 2 when the
// preflight failed. A stop signal caught by `interrupts` (none: they could not be caught) during
// start-up skips the steps not yet taken. The outlets run on `north`.
boost::asio::awaitable<int> async_main(std::vector<std::string> args, std::shared_ptr<bootstrap::Interrupts> interrupts,
                                       boost::asio::any_io_executor north);

// The exit code of a run that ended: 70 when a restart was asked for, 1 when the stop lost batches.
int stop_exit_code(const bootstrap::DaemonShared& shared);
// stop_exit_code, after printing the closing console line; 1 as well when the stop lost
// `audit_lost` audit records (neither written nor kept for the next start).
int exit_code_after_run(const bootstrap::DaemonShared& shared, std::size_t audit_lost = 0);

// How long the management server may still finish its running requests once the bootstrap has
// returned: what is left until the shutdown deadline (none recorded: nothing, the run failed).
std::chrono::steady_clock::duration management_stop_limit(
    std::optional<std::chrono::steady_clock::time_point> deadline, std::chrono::steady_clock::time_point now);

}  // namespace brenvo::bin
