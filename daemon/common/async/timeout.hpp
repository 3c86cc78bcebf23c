// Time limits and races between awaitables: with_timeout, first_of and sleep_for.
// The operations started here run on the caller's strand, or on a strand of their own over the
// caller's executor when it has none, so they are safe to use from tasks on a multi-threaded
// io_context.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace brenvo::async {

using Clock = std::chrono::steady_clock;

// The time limit ran out before the operation finished.
struct Elapsed {
  bool operator==(const Elapsed&) const = default;
};

template <typename T>
using Timed = std::expected<T, Elapsed>;

namespace detail {

// True when `op` finished, false when `limit` ran out first (op is then cancelled and awaited).
// An op that finishes successfully counts even when the limit ran out at the same moment. The op's
// own exceptions propagate, as does the cancellation of the awaiting task.
boost::asio::awaitable<bool> run_within(boost::asio::awaitable<void> op, Clock::duration limit);

template <typename T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}

}  // namespace detail

// Awaits `op` for at most `limit`. On expiry the operation is cancelled at its current await and
// Elapsed is returned; a result that is ready when the time runs out still counts.
// (Separate overloads rather than `if constexpr`: g++ 12 miscompiles co_return in discarded
// branches of a coroutine.)
template <typename T>
boost::asio::awaitable<Timed<T>> with_timeout(boost::asio::awaitable<T> op, Clock::duration limit) {
  std::optional<T> out;
  co_await detail::run_within(detail::store_result(std::move(op), out), limit);
  if (out) co_return std::move(*out);
  co_return std::unexpected(Elapsed{});
}

boost::asio::awaitable<Timed<void>> with_timeout(boost::asio::awaitable<void> op,
                                                 Clock::duration limit);

// Runs both and returns the index (0 or 1) of the one that finished first; the other is cancelled
// and awaited before this returns. When both are ready together either may win: the start order is
// drawn at random each time, so neither side can starve the other. An exception of the winner
// propagates; the loser's outcome is dropped.
boost::asio::awaitable<std::size_t> first_of(boost::asio::awaitable<void> a,
                                             boost::asio::awaitable<void> b);

// Waits for `duration` on a timer of the caller's executor.
boost::asio::awaitable<void> sleep_for(Clock::duration duration);

}  // namespace brenvo::async
