// Task spawning with abort through a per-task cancellation signal, and joining through the parking
// core.
#include "daemon/common/async/task.hpp"

#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/error.hpp>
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
    std::lock_guard lock(mutex);
    exit = std::move(result);
    finished = true;
    wake_all_locked();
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

TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> task, OnDrop on_drop) {
  auto state = std::make_shared<TaskHandle::State>();
  state->strand = asio::make_strand(executor);
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                   state->finish(e);
                 }));
  return TaskHandle(std::move(state), on_drop);
}

}  // namespace brenvo::async
