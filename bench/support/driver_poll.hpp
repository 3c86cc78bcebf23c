// A device's poll through a driver, as the client benchmarks measure it: requests per second, CPU
// and user CPU per request, and heap allocations per poll. It counts with allocation_count.hpp's
// counter, which it includes: the same one-source-file rule holds for this header.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench/support/allocation_count.hpp"
#include "bench/support/cpu_time.hpp"
#include "daemon/driver/driver.hpp"

namespace brenvo::bench {

// `points` (one request each) per read_into, on one io thread, from the device task's strand,
// printed as one line labelled `what`. The driver connected on that strand, or (moved) on another
// one, a strand over an any_io_executor, as a connect made outside the device's task leaves it:
// the poll then moves to the client's strand.
inline void driver_poll(const std::string& what,
                        const std::function<std::unique_ptr<driver::DeviceDriver>()>& make,
                        const std::vector<driver::ReadPoint>& points, bool moved,
                        std::chrono::duration<double> span) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  asio::io_context ctx(1);
  const auto task = asio::make_strand(ctx);
  const asio::any_io_executor connect_on =
      moved ? asio::any_io_executor(asio::make_strand(asio::any_io_executor(ctx.get_executor())))
            : asio::any_io_executor(task);
  const std::unique_ptr<driver::DeviceDriver> driver = make();
  std::vector<driver::ReadResult> results;
  std::uint64_t polls = 0, errors = 0, allocations = 0;
  double c0 = 0, c1 = 0, u0 = 0, u1 = 0, secs = 0;
  const auto run_for = [&](std::chrono::duration<double> d) -> asio::awaitable<void> {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
      const std::uint64_t a0 = g_allocations.load(std::memory_order_relaxed);
      auto read = co_await driver->read_into(points, results);
      allocations += g_allocations.load(std::memory_order_relaxed) - a0;
      if (!read || results.size() != points.size()) {
        ++errors;
        co_return;
      }
      ++polls;
    }
  };
  asio::co_spawn(
      task,
      [&]() -> asio::awaitable<void> {
        auto connected = co_await asio::co_spawn(connect_on, driver->connect(), asio::use_awaitable);
        if (!connected) {
          ++errors;
          co_return;
        }
        co_await run_for(std::chrono::milliseconds(300));  // warm-up
        polls = 0;
        allocations = 0;
        c0 = cpu_seconds();
        u0 = user_cpu_seconds();
        const auto t0 = Clock::now();
        co_await run_for(span);
        c1 = cpu_seconds();
        u1 = user_cpu_seconds();
        secs = std::chrono::duration<double>(Clock::now() - t0).count();
        (void)co_await driver->disconnect();
      },
      asio::detached);
  ctx.run();
  const double n = static_cast<double>(std::max<std::uint64_t>(polls, 1) * points.size());
  std::printf("%-70s %10.0f req/s  %6.2f us CPU/req  %5.2f us user/req  %6.1f alloc/poll%s\n", what.c_str(),
              n / std::max(secs, 1e-9), (c1 - c0) * 1e6 / n, (u1 - u0) * 1e6 / n,
              static_cast<double>(allocations) / static_cast<double>(std::max<std::uint64_t>(polls, 1)),
              errors != 0 ? "  (ERRORS)" : "");
  std::fflush(stdout);
}

}  // namespace brenvo::bench
