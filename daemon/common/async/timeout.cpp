// Two kinds of wait live here. with_timeout runs its operation as one coroutine next to a plain
// timer callback on a single strand, so the common case (the operation wins) costs one spawn, one
// timer and no exception. first_of races two coroutines on a strand of their own, both started
// from one handler there: the first to end wins, the other is cancelled, and the race returns only
// once both have ended, so neither outlives what it refers to.
//
// Cancellation of a spawned coroutine is only ever emitted from a handler that runs on its strand
// after its co_spawn has returned. In this Boost release a co_spawn'ed coroutine that is cancelled
// before it first runs throws outside its own exception handler and terminates the process; the
// strand's first-in-first-out order rules that out, which is why parallel groups are not used.
#include "daemon/common/async/timeout.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <memory>
#include <random>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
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
    detail::Wakes wakes;
    std::lock_guard lock(race->mutex);
    race->errors[i] = error;
    if (race->first < 0) {
      race->first = static_cast<int>(i);
      won = true;
    }
    if (--race->running == 0) race->wake_all_locked(wakes);
  }
  if (won) cancel_member(race, 1 - i);
}

// On the race's strand.
void launch_members(const std::shared_ptr<Race>& race, asio::awaitable<void> a,
                    asio::awaitable<void> b) {
  std::array<asio::awaitable<void>, 2> members{std::move(a), std::move(b)};
  for (std::size_t i = 0; i < 2; ++i) {
    asio::co_spawn(race->strand, std::move(members[i]),
                   asio::bind_cancellation_slot(race->signals[i].slot(),
                                                [race, i](std::exception_ptr e) { member_ended(race, i, e); }));
  }
}

// Not a coroutine: g++ 12 mishandles init-captures of lambdas made inside a coroutine body.
void start_members(const std::shared_ptr<Race>& race, asio::awaitable<void> a,
                   asio::awaitable<void> b) {
  asio::dispatch(race->strand, [race, a = std::move(a), b = std::move(b)]() mutable {
    launch_members(race, std::move(a), std::move(b));
  });
}

struct RaceResult {
  std::size_t first = 0;
  std::array<std::exception_ptr, 2> errors;
};

// A cancellation of the awaiting task is passed on to both members; the wait itself goes on until
// both have ended, and the caller then rethrows the task's own abort.
asio::awaitable<RaceResult> race_two(asio::awaitable<void> a, asio::awaitable<void> b) {
  auto race = std::make_shared<Race>(asio::make_strand(co_await asio::this_coro::executor));
  // Both members start from one handler on the race's strand. Started one by one from the awaiting
  // task (which may run on no strand at all), the first could end and cancel the second before
  // the second's co_spawn had installed its slot (a lost cancellation: the race never ends) or
  // before it first ran (Boost then terminates the process). From the strand, each member's start
  // is queued ahead of every cancellation, which can only come from later strand handlers.
  start_members(race, std::move(a), std::move(b));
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

// with_timeout's machinery. Everything in a Limited runs on `strand`: the operation, the timer
// callback and the forwarded cancellation, so the signal needs no lock. When the awaiting task
// already runs on a strand that strand is used, otherwise one is made for the call.
struct LimitOutcome {
  std::exception_ptr error;  // the operation's own
  bool expired = false;      // the time ran out while the operation was still running
};

class Limited : public std::enable_shared_from_this<Limited> {
public:
  Limited(asio::any_io_executor strand, Clock::duration limit)
      : strand_(std::move(strand)), timer_(strand_, limit) {}
  Limited(const Limited&) = delete;
  Limited& operator=(const Limited&) = delete;
  virtual ~Limited() = default;

  // Runs on the awaiting task's side. The launch is handed to the strand first, so that whatever
  // the forwarded cancellation posts there later finds the operation started.
  static void start(const std::shared_ptr<Limited>& self, asio::awaitable<void> op,
                    asio::cancellation_slot caller_slot) {
    asio::dispatch(self->strand_,
                   [self, op = std::move(op)]() mutable { self->launch(std::move(op)); });
    if (caller_slot.is_connected()) caller_slot.template emplace<Forward>(self);
    self->step_done();
  }

private:
  // The abort of the awaiting task reaches the operation; the task keeps waiting for it to end.
  // Weak: the awaiting task's frame owns this handler, and the Limited owns that task's handler.
  struct Forward {
    std::weak_ptr<Limited> weak;
    void operator()(asio::cancellation_type_t type) {
      constexpr auto kinds = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                             asio::cancellation_type::total;
      if ((type & kinds) == asio::cancellation_type::none) return;
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->strand_, [self] {
        if (!self->op_ended_) self->signal_.emit(asio::cancellation_type::terminal);
      });
    }
  };

  // On the strand.
  void launch(asio::awaitable<void> op) {
    auto self = shared_from_this();
    asio::co_spawn(strand_, std::move(op),
                   asio::bind_cancellation_slot(signal_.slot(), [self](std::exception_ptr e) {
                     self->op_ended(std::move(e));
                   }));
    // Armed only now, so that its callback is queued on the strand behind the operation's start.
    timer_.async_wait([self](boost::system::error_code ec) {
      if (!ec && !self->op_ended_) {
        self->expired_ = true;
        self->signal_.emit(asio::cancellation_type::terminal);
      }
    });
  }

  void op_ended(std::exception_ptr error) {
    op_ended_ = true;
    outcome_.error = std::move(error);
    outcome_.expired = expired_;
    timer_.cancel();
    step_done();
  }

  // The awaiting task resumes once the operation has ended and start() has returned; on a task
  // without a strand of its own these two may run on different threads.
  void step_done() {
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) complete(std::move(outcome_));
  }

  virtual void complete(LimitOutcome outcome) = 0;

protected:
  asio::any_io_executor strand_;

private:
  asio::steady_timer timer_;
  asio::cancellation_signal signal_;
  LimitOutcome outcome_;
  bool op_ended_ = false;
  bool expired_ = false;
  std::atomic<int> pending_{2};
};

// Holds the awaiting task's handler in its own type: any_completion_handler's move assignment
// recurses without end in this Boost release.
template <typename Handler>
class LimitedFor final : public Limited {
public:
  LimitedFor(asio::any_io_executor strand, Clock::duration limit, Handler handler)
      : Limited(std::move(strand), limit), handler_(std::move(handler)) {}

private:
  void complete(LimitOutcome outcome) override {
    auto executor = asio::get_associated_executor(handler_, strand_);
    asio::dispatch(executor, [h = std::move(handler_), outcome = std::move(outcome)]() mutable {
      std::move(h)(std::move(outcome));
    });
  }

  Handler handler_;
};

asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::any_io_executor>>() != nullptr ||
      ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr) {
    return ex;
  }
  return asio::make_strand(ex);
}

struct LimitInitiation {
  asio::awaitable<void> op;
  Clock::duration limit;

  template <typename Handler>
  void operator()(Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto strand = serial_executor(asio::get_associated_executor(handler));
    std::shared_ptr<Limited> self = std::make_shared<LimitedFor<std::decay_t<Handler>>>(
        std::move(strand), limit, std::forward<Handler>(handler));
    Limited::start(self, std::move(op), slot);
  }
};

asio::awaitable<LimitOutcome> run_limited(asio::awaitable<void> op, Clock::duration limit) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(LimitOutcome)>(
      LimitInitiation{std::move(op), limit}, asio::use_awaitable);
}

}  // namespace

namespace detail {

asio::awaitable<bool> run_within(asio::awaitable<void> op, Clock::duration limit) {
  const auto outcome = co_await run_limited(std::move(op), limit);
  co_await throw_if_task_cancelled();
  if (!outcome.error) co_return true;
  if (outcome.expired && is_abort(outcome.error)) co_return false;
  std::rethrow_exception(outcome.error);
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
