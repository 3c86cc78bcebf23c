// Races of two coroutines on a strand of their own: the first to end wins, the other is cancelled,
// and the race returns only once both have ended, so neither outlives what it refers to.
//
// Cancellation of a member is always posted to the strand after its co_spawn has returned. In this
// Boost release a co_spawn'ed coroutine that is cancelled before it first runs throws outside its
// own exception handler and terminates the process; posting after the spawn rules that out, which
// is why parallel groups are not used here.
#include "daemon/common/async/timeout.hpp"

#include <array>
#include <exception>
#include <memory>
#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/common/async/wait_core.hpp"

namespace asio = boost::asio;

namespace brenvo::async {

namespace {

struct Race : detail::WaitCore {
  explicit Race(asio::any_io_executor s) : strand(std::move(s)) {}

  asio::any_io_executor strand;
  std::array<asio::cancellation_signal, 2> signals;  // on `strand` only
  std::array<bool, 2> ended{};                       // on `strand` only
  std::array<std::exception_ptr, 2> errors;          // guarded by `mutex`
  int first = -1;                                    // guarded by `mutex`
  int running = 2;                                   // guarded by `mutex`
};

void cancel_member(const std::shared_ptr<Race>& race, std::size_t i) {
  asio::post(race->strand, [race, i] {
    if (!race->ended[i]) race->signals[i].emit(asio::cancellation_type::terminal);
  });
}

// Runs on the race's strand (the member's completion).
void member_ended(const std::shared_ptr<Race>& race, std::size_t i, std::exception_ptr error) {
  race->ended[i] = true;
  bool won = false;
  {
    std::lock_guard lock(race->mutex);
    race->errors[i] = error;
    if (race->first < 0) {
      race->first = static_cast<int>(i);
      won = true;
    }
    if (--race->running == 0) race->wake_all_locked();
  }
  if (won) cancel_member(race, 1 - i);
}

struct RaceResult {
  std::size_t first = 0;
  std::array<std::exception_ptr, 2> errors;
};

// A cancellation of the awaiting task is passed on to both members; the wait itself goes on until
// both have ended, and the caller then rethrows the task's own abort.
asio::awaitable<RaceResult> race_two(asio::awaitable<void> a, asio::awaitable<void> b) {
  auto race = std::make_shared<Race>(asio::make_strand(co_await asio::this_coro::executor));
  std::array<asio::awaitable<void>, 2> members{std::move(a), std::move(b)};
  for (std::size_t i = 0; i < 2; ++i) {
    asio::co_spawn(race->strand, std::move(members[i]),
                   asio::bind_cancellation_slot(race->signals[i].slot(),
                                                [race, i](std::exception_ptr e) { member_ended(race, i, e); }));
  }
  auto both_ended = [&race] { return race->running == 0; };
  auto forward = [race] {
    cancel_member(race, 0);
    cancel_member(race, 1);
  };
  for (;;) {
    {
      std::lock_guard lock(race->mutex);
      if (race->running == 0) break;
    }
    co_await detail::WaitCore::park_forwarding_cancel(race, both_ended, forward);
  }
  RaceResult result;
  {
    std::lock_guard lock(race->mutex);
    result.first = static_cast<std::size_t>(race->first);
    result.errors = race->errors;
  }
  co_return result;
}

bool is_abort(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// After a race the awaiting task itself may have been cancelled; that must surface as its own
// abort rather than as a time-out or a winner.
asio::awaitable<void> throw_if_task_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1U) != 0;
}

}  // namespace

namespace detail {

asio::awaitable<bool> run_within(asio::awaitable<void> op, Clock::duration limit) {
  const auto r = co_await race_two(std::move(op), sleep_for(limit));
  co_await throw_if_task_cancelled();
  const auto& op_error = r.errors[0];
  if (!op_error) co_return true;
  if (r.first == 1 && is_abort(op_error)) co_return false;
  std::rethrow_exception(op_error);
}

}  // namespace detail

asio::awaitable<Timed<void>> with_timeout(asio::awaitable<void> op, Clock::duration limit) {
  const bool finished = co_await detail::run_within(std::move(op), limit);
  Timed<void> result;
  if (!finished) result = std::unexpected(Elapsed{});
  co_return result;
}

asio::awaitable<std::size_t> first_of(asio::awaitable<void> a, asio::awaitable<void> b) {
  const bool swapped = coin();
  if (swapped) std::swap(a, b);
  const auto r = co_await race_two(std::move(a), std::move(b));
  co_await throw_if_task_cancelled();
  if (r.errors[r.first]) std::rethrow_exception(r.errors[r.first]);
  co_return swapped ? 1 - r.first : r.first;
}

asio::awaitable<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace brenvo::async
