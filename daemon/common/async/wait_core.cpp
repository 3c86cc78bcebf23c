// Parking of coroutines: type-erased waiters resumed through their own executor, with per-wait
// cancellation so that an aborted task leaves the queue it was parked in.
#include "daemon/common/async/wait_core.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace brenvo::async::detail {

struct Waiter {
  // Constructed in place: the move assignment of any_completion_handler in this Boost release
  // recurses without end, so the handler is only ever move-constructed.
  template <typename Handler>
  Waiter(Handler&& h, asio::any_io_executor ex)
      : handler(std::forward<Handler>(h)), executor(std::move(ex)) {}

  asio::any_completion_handler<void(boost::system::error_code)> handler;
  // Tracks outstanding work so that io_context::run() does not return while a task is parked.
  asio::any_io_executor executor;
  bool done = false;
  // Held by the waker for the whole post. Recursive: a context that is shutting down destroys the
  // posted handler inside the post, on the waker's own thread.
  std::recursive_mutex posting;
};

namespace {

// The posted handler waits, before it is gone, until the waker has left the post: once queued,
// the woken task may finish and its io_context be destroyed at once, and the waker (often a
// blocking-pool thread) still releases its executor copies (work count, strand) in that context.
struct AfterPoster {
  std::shared_ptr<Waiter> waiter;
  AfterPoster(std::shared_ptr<Waiter> w) : waiter(std::move(w)) {}
  AfterPoster(AfterPoster&& other) noexcept = default;
  AfterPoster& operator=(AfterPoster&&) = delete;
  ~AfterPoster() {
    if (waiter) std::lock_guard wait_for_the_poster(waiter->posting);
  }
};

// Posting (never invoking inline) keeps wakers free of the woken coroutine's code. Called without
// any core's lock: the post may destroy the handler, and with it the coroutine, right here.
void deliver(const std::shared_ptr<Waiter>& waiter, boost::system::error_code ec) {
  std::lock_guard hold(waiter->posting);
  auto executor = std::move(waiter->executor);
  asio::post(executor, [h = std::move(waiter->handler), after = AfterPoster(waiter), ec]() mutable {
    std::move(h)(ec);
  });
}

}  // namespace

void Wakes::add(std::shared_ptr<Waiter> waiter, bool aborted) {
  // Picked under the lock: from here on only this object touches the waiter's handler.
  waiter->done = true;
  if (!first_.waiter) {
    first_ = Picked{std::move(waiter), aborted};
  } else {
    more_.push_back(Picked{std::move(waiter), aborted});
  }
}

Wakes::~Wakes() {
  const auto run = [](Picked& p) {
    if (p.waiter) {
      deliver(p.waiter, p.aborted ? boost::system::error_code(asio::error::operation_aborted)
                                   : boost::system::error_code());
    }
  };
  run(first_);
  for (Picked& p : more_) run(p);
}

struct ParkCancellation {
  std::weak_ptr<WaitCore> core;
  std::shared_ptr<Waiter> waiter;
  std::function<void()> forward;

  void operator()(asio::cancellation_type_t type) {
    constexpr auto kinds = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                           asio::cancellation_type::total;
    if ((type & kinds) == asio::cancellation_type::none) return;
    if (forward) {
      forward();
      return;
    }
    auto owner = core.lock();
    if (!owner) return;
    Wakes wakes;
    std::lock_guard lock(owner->mutex);
    // A waiter that a waker already picked keeps its successful completion (hand-over semantics).
    if (waiter->done) return;
    auto& list = owner->waiters_;
    list.erase(std::remove(list.begin(), list.end(), waiter), list.end());
    wakes.add(waiter, true);
  }
};

struct ParkInitiation {
  std::shared_ptr<WaitCore> core;
  ReadyFn ready;
  std::function<void()> forward;

  template <typename Handler>
  void operator()(Handler&& handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor executor = asio::prefer(asio::get_associated_executor(handler),
                                                  asio::execution::outstanding_work.tracked);
    std::shared_ptr<Waiter> waiter;
    bool ready_now = false;
    {
      std::lock_guard lock(core->mutex);
      ready_now = ready();
      if (!ready_now) {
        waiter = std::make_shared<Waiter>(std::forward<Handler>(handler), std::move(executor));
        core->waiters_.push_back(waiter);
      }
    }
    if (ready_now) {
      // Outside the lock, like every other resumption (see Wakes).
      asio::post(executor, [h = std::forward<Handler>(handler)]() mutable {
        std::move(h)(boost::system::error_code());
      });
      return;
    }
    // Cancellation is emitted on the task's own strand, the one running this initiation, so it
    // cannot fire before the handler is installed. A waker may already have completed the waiter;
    // the handler then finds it done and does nothing.
    if (slot.is_connected()) {
      slot.template emplace<ParkCancellation>(core, std::move(waiter), std::move(forward));
    }
  }
};

WaitCore::WaitCore() = default;
WaitCore::~WaitCore() = default;

asio::awaitable<void> WaitCore::park(std::shared_ptr<WaitCore> core, ReadyFn ready) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      ParkInitiation{std::move(core), ready, {}}, asio::use_awaitable);
}

asio::awaitable<void> WaitCore::park_forwarding_cancel(std::shared_ptr<WaitCore> core, ReadyFn ready,
                                                       std::function<void()> on_cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      ParkInitiation{std::move(core), ready, std::move(on_cancel)}, asio::use_awaitable);
}

bool WaitCore::wake_one_locked(Wakes& wakes) {
  if (waiters_.empty()) return false;
  auto waiter = std::move(waiters_.front());
  waiters_.pop_front();
  wakes.add(std::move(waiter), false);
  return true;
}

void WaitCore::wake_all_locked(Wakes& wakes) {
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& waiter : waiters) wakes.add(std::move(waiter), false);
}

}  // namespace brenvo::async::detail
