// SIGINT, SIGTERM and SIGHUP as one latch, caught from the start of the process: the wait for a stop
// and every start-up step that may wait long (a name lookup) race against it. SIGHUP is the terminal
// that started the daemon closing: a graceful stop as well, never a stop without one.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/timeout.hpp"
#include "daemon/common/async/watch.hpp"

namespace boost::asio {
template <typename Executor>
class basic_signal_set;
}

namespace brenvo::bootstrap {

class Interrupts {
public:
  // Catches SIGINT, SIGTERM and SIGHUP on the executor's io_context from now on; the reason when
  // the listener cannot be installed. From the first install to the end of the process none of them
  // ends the process by its default action: a stop under way ends with its own exit code.
  static std::expected<std::shared_ptr<Interrupts>, std::string> install(boost::asio::any_io_executor executor);

  explicit Interrupts(async::Watch<bool> caught);
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;
  ~Interrupts();

  // A signal has arrived.
  bool received() const { return caught_.borrow(); }

  // Completes once a signal has arrived, at once when one already has. Safe to abandon in a race.
  boost::asio::awaitable<void> wait() const;

private:
  async::Watch<bool> caught_;
  std::unique_ptr<boost::asio::basic_signal_set<boost::asio::any_io_executor>> set_;
};

namespace detail {
template <typename T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// Awaits `op` unless a signal comes first: then none, and `op` is abandoned at its current await
// (a blocking call it waits for runs on to its end on the pool, its result dropped).
template <typename T>
boost::asio::awaitable<std::optional<T>> unless_interrupted(const Interrupts& interrupts,
                                                            boost::asio::awaitable<T> op) {
  std::optional<T> out;
  const std::size_t first = co_await async::first_of(detail::keep_result(std::move(op), out), interrupts.wait());
  if (first == 1) out.reset();
  co_return out;
}

}  // namespace brenvo::bootstrap
