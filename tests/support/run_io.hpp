// Runs one awaitable to its end on a test's own io_context, bounded in time so that no test can
// hang; shared by the client and driver test groups. The running itself is compiled once, in the
// test-support library (tests/unit/support): only a small coroutine that keeps the result is made
// per result type.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace brenvo::test {

// Runs `op` on `ctx` until it ends; rethrows its exception, and throws when it does not finish
// within `limit` (a guard against hangs, generous for a loaded machine).
void run_void(boost::asio::io_context& ctx, boost::asio::awaitable<void> op, std::chrono::milliseconds limit);

namespace detail {
template <typename T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> op, std::optional<T>& result) {
  result.emplace(co_await std::move(op));
}
}  // namespace detail

// Returns the awaitable's result, rethrows its exception, and throws when it does not finish
// within `limit`.
template <typename T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> op,
      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::optional<T> result;
  run_void(ctx, detail::keep_result(std::move(op), result), limit);
  return std::move(*result);
}

}  // namespace brenvo::test
