// Runs one awaitable to its end on a test's own io_context, bounded in time so that no test can
// hang; shared by the client and driver test groups.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace brenvo::test {

// Returns the awaitable's result, rethrows its exception, and throws when it does not finish
// within `limit` (a guard against hangs, generous for a loaded machine).
template <typename T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> op,
      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  ctx.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    ctx.run_one_for(std::chrono::milliseconds(50));
  }
  if (!done) throw std::runtime_error("test: operation did not finish in time");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace brenvo::test
