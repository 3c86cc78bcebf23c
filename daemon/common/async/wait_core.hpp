// Parking of coroutines on a shared, mutex-guarded condition: the one building block behind the
// watch, broadcast, notify, mutex, one-shot and blocking-call primitives of this module.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace brenvo::async::detail {

// Non-owning reference to a `bool()` callable; only valid while the referenced callable lives.
class ReadyFn {
public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cv_t<F>, ReadyFn>)
  ReadyFn(F& f)  // NOLINT(google-explicit-constructor): passed straight from a named lambda
      : object_(&f), call_([](void* o) { return (*static_cast<F*>(o))(); }) {}

  bool operator()() const { return call_(object_); }

private:
  void* object_;
  bool (*call_)(void*);
};

struct Waiter;

// Waiters picked under a core's lock, resumed once the lock is released. Resuming posts the
// waiter's handler, and a runtime that is shutting down destroys what is posted to it at once:
// the parked coroutine then unwinds on this thread, and its own primitives (the receiver of a
// one-shot it awaited, say) lock the same mutex on the way out. Declare it before the lock guard,
// so that it is destroyed, and delivers, after the guard.
class Wakes {
public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes();

private:
  friend class WaitCore;
  friend struct ParkCancellation;
  struct Picked {
    std::shared_ptr<Waiter> waiter;
    bool aborted = false;
  };
  void add(std::shared_ptr<Waiter> waiter, bool aborted);

  // One waiter is the common case (a notify, a mutex hand-over); more go to the vector.
  Picked first_;
  std::vector<Picked> more_;
};

// A primitive's shared state derives from WaitCore and guards its own fields with `mutex`, so that
// the check "must I wait?" and the registration of the waiter are one atomic step (no lost wake-up).
// Waiters are resumed on their own executor, never inline in the waker.
class WaitCore {
public:
  WaitCore();
  WaitCore(const WaitCore&) = delete;
  WaitCore& operator=(const WaitCore&) = delete;
  virtual ~WaitCore();

  // Guards the waiter list and the deriving primitive's state. Nothing runs a waiter's code while
  // it is held: wakes are delivered after it is released (see Wakes).
  mutable std::mutex mutex;

  // Parks the awaiting coroutine until a wake_*() call picks it. `ready` is evaluated under `mutex`
  // first: when it returns true the wait completes at once without parking (it may consume state,
  // e.g. take a permit). Throws boost::system::system_error(operation_aborted) when the awaiting
  // task is cancelled while parked; a waiter that was already picked completes normally instead.
  // `ready` must stay alive until the returned awaitable has been awaited.
  static boost::asio::awaitable<void> park(std::shared_ptr<WaitCore> core, ReadyFn ready);

  // As park(), but a cancellation of the awaiting task only calls `on_cancel` (on the task's
  // strand) and the waiter stays parked until woken: for waits that must see their sub-operations
  // end before the task may unwind.
  static boost::asio::awaitable<void> park_forwarding_cancel(std::shared_ptr<WaitCore> core,
                                                             ReadyFn ready,
                                                             std::function<void()> on_cancel);

  // The following require `mutex` to be held; the picked waiters resume when `wakes` is destroyed.
  // Picks the oldest parked waiter; false when nobody waits.
  bool wake_one_locked(Wakes& wakes);
  // Picks every parked waiter.
  void wake_all_locked(Wakes& wakes);
  std::size_t waiting_locked() const { return waiters_.size(); }

private:
  friend struct ParkInitiation;
  friend struct ParkCancellation;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace brenvo::async::detail
