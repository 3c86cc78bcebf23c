// Task spawning with abort through a per-task cancellation signal, and joining through the parking
// core.
#include "daemon/common/async/task.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/common/async/wait_core.hpp"

namespace asio = boost::asio;

namespace brenvo::async {

struct TaskHandle::State : detail::WaitCore {
  asio::any_io_executor strand;
  // Touched only on `strand`: by co_spawn when it starts, by abort() and by the completion.
  asio::cancellation_signal signal;
  bool ended_on_strand = false;
  bool abort_requested = false;  // guarded by `mutex`
  bool finished = false;         // guarded by `mutex`
  TaskExit exit;                 // guarded by `mutex`

  void finish(std::exception_ptr error) {
    TaskExit result;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const boost::system::system_error& e) {
        result = {TaskEnd::failed, e.what()};
        std::lock_guard lock(mutex);
        if (abort_requested && e.code() == asio::error::operation_aborted) result = {TaskEnd::aborted, {}};
      } catch (const std::exception& e) {
        result = {TaskEnd::failed, e.what()};
      } catch (...) {
        result = {TaskEnd::failed, "unknown exception"};
      }
    }
    // The signal's slot may still be referenced by the ending coroutine frame, so it is left in
    // place; the flag keeps abort() from emitting into it from now on.
    ended_on_strand = true;
    detail::Wakes wakes;
    std::lock_guard lock(mutex);
    exit = std::move(result);
    finished = true;
    wake_all_locked(wakes);
  }
};

TaskHandle::TaskHandle(std::shared_ptr<State> state, OnDrop on_drop)
    : state_(std::move(state)), on_drop_(on_drop) {}

TaskHandle& TaskHandle::operator=(TaskHandle&& other) noexcept {
  if (this != &other) {
    if (state_ && on_drop_ == OnDrop::abort) abort();
    state_ = std::move(other.state_);
    on_drop_ = other.on_drop_;
  }
  return *this;
}

TaskHandle::~TaskHandle() {
  if (state_ && on_drop_ == OnDrop::abort) abort();
}

void TaskHandle::abort() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->finished) return;
    state_->abort_requested = true;
  }
  // The signal may only be emitted where the task runs; the strand serialises both. Posting (not
  // dispatching) also keeps the emit behind the task's start, see timeout.cpp.
  asio::post(state_->strand, [state = state_] {
    if (!state->ended_on_strand) state->signal.emit(asio::cancellation_type::terminal);
  });
}

boost::asio::awaitable<TaskExit> TaskHandle::join() const {
  if (!state_) co_return TaskExit{};
  auto state = state_;
  auto ended = [&state] { return state->finished; };
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->finished) co_return state->exit;
    }
    co_await detail::WaitCore::park(state, ended);
  }
}

bool TaskHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

void TaskHandle::detach() { state_.reset(); }

// Everything here is touched on the task's strand only: by the task and by the timer's callback.
// The timer is not cancelled when a step ends in time: a cancel queues the wait's completion on
// the io_context, which wakes an idle io thread for nothing on every step. It is left to expire;
// a step that starts while it is still pending (due no later than the new limit) keeps it, and
// an expiry that finds a step running whose limit has not passed re-arms it for that limit.
struct StepLimit::Control {
  std::shared_ptr<TaskHandle::State> task;  // set by spawn()
  std::optional<asio::steady_timer> timer;  // made on the task's strand at the first step
  std::chrono::steady_clock::time_point deadline;  // of the running step
  bool armed = false;  // a wait is pending on the timer
  bool running = false;
  bool expired = false;

  void arm(const std::shared_ptr<Control>& self) {
    armed = true;
    timer->expires_at(deadline);
    timer->async_wait([weak = std::weak_ptr<Control>(self)](const boost::system::error_code& ec) {
      const auto control = weak.lock();
      // Aborted: the wait was replaced by an earlier one (which owns `armed`) or the limit is
      // going away.
      if (ec || !control) return;
      control->on_expiry(control);
    });
  }

  void on_expiry(const std::shared_ptr<Control>& self) {
    armed = false;
    if (!running) return;
    if (std::chrono::steady_clock::now() < deadline) {
      arm(self);
      return;
    }
    expired = true;
    // The task is parked inside the step (the strand runs one of the two at a time); cancel its
    // await the way abort() does, unless the task has ended or is being aborted anyway.
    if (!task->ended_on_strand) task->signal.emit(asio::cancellation_type::terminal);
  }
};

namespace {

// A strand over the io_context's own executor fits in an any_io_executor's inline storage; one
// over another any_io_executor does not, and every copy of the task's executor (each await, each
// timer and work guard) would then share a heap-allocated wrapper.
asio::any_io_executor strand_over(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

}  // namespace

TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, OnDrop on_drop,
                 std::shared_ptr<StepLimit> limit) {
  auto state = std::make_shared<TaskHandle::State>();
  state->strand = strand_over(executor);
  if (limit) limit->control_->task = state;
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   state->finish(e);
                 }));
  return TaskHandle(std::move(state), on_drop);
}

// ---- StepLimit ------------------------------------------------------------------------------

StepLimit::StepLimit() : control_(std::make_shared<Control>()) {}

StepLimit::~StepLimit() = default;

void StepLimit::start(std::chrono::steady_clock::duration limit) {
  Control& c = *control_;
  if (!c.task) throw std::logic_error("StepLimit used by a task it was not given to");
  if (!c.timer) c.timer.emplace(c.task->strand);
  c.running = true;
  c.expired = false;
  c.deadline = std::chrono::steady_clock::now() + limit;
  // A pending wait due no later than this limit will re-arm for it; a later one (a shorter limit
  // than the last step's) is moved forward.
  if (!c.armed || c.timer->expiry() > c.deadline) c.arm(control_);
}

bool StepLimit::finish() {
  Control& c = *control_;
  c.running = false;
  if (!c.expired) return false;
  c.expired = false;
  bool aborted = false;
  {
    std::lock_guard lock(c.task->mutex);
    aborted = c.task->abort_requested;
  }
  // An abort posts its cancellation after setting the flag, so one not seen here reaches the
  // cancellation state the task resets next.
  if (aborted) throw boost::system::system_error(asio::error::operation_aborted);
  return true;
}

}  // namespace brenvo::async
