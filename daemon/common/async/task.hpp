// Handles of spawned tasks: every long-lived coroutine of the daemon runs as a task that can be
// aborted at its next await and joined.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace brenvo::async {

enum class TaskEnd {
  completed,  // the coroutine returned
  aborted,    // abort() stopped it at an await
  failed,     // it ended with an exception
};

struct TaskExit {
  TaskEnd end = TaskEnd::completed;
  std::string error;  // the exception's text when failed
};

// What destroying the last handle does to a task that still runs.
enum class OnDrop {
  detach,  // the task runs on to its end (the default)
  abort,   // the task is aborted
};

class StepLimit;

class TaskHandle {
public:
  // An empty handle: nothing to abort, join() completes at once.
  TaskHandle() = default;
  TaskHandle(TaskHandle&& other) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle();

  // Asks the task to stop: the await it is parked in (or its next one) throws operation_aborted.
  // Does nothing once the task has ended. Safe from any thread; does not wait.
  void abort() const;

  // Waits until the task has ended, however it ended; may be awaited by several tasks, and again.
  boost::asio::awaitable<TaskExit> join() const;

  bool is_finished() const;
  bool empty() const { return !state_; }

  // Gives up the handle without aborting, whatever OnDrop says.
  void detach();

private:
  struct State;
  friend class StepLimit;
  friend TaskHandle spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<void>, OnDrop,
                          std::shared_ptr<StepLimit>);
  TaskHandle(std::shared_ptr<State> state, OnDrop on_drop);

  std::shared_ptr<State> state_;
  OnDrop on_drop_ = OnDrop::detach;
};

// Starts `task` on a strand of its own over `executor`. Aborts and the cancellation of the
// operations inside the task are delivered on that strand, which is what makes abort() safe on a
// multi-threaded io_context. The task's state is released when it ends, whether a handle still
// exists or not. The task must not outlive the objects it refers to; aborting and joining it is how
// an owner makes sure of that.
TaskHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task,
                 OnDrop on_drop = OnDrop::detach, std::shared_ptr<StepLimit> limit = {});

// A time limit on one step of a task at a time, run inline in the task: no child coroutine, no
// hand-off. When the limit passes before the step has ended, the await the task is parked in is
// cancelled as an abort would cancel it (terminal); once the step has unwound, the task clears that
// cancellation and carries on. Given to spawn() with the task that uses it, and used only by that
// task:
//
//   limit->start(500ms);
//   try { result = co_await step(); } catch (...) { error = std::current_exception(); }
//   if (limit->finish()) co_await boost::asio::this_coro::reset_cancellation_state();
//
// The reset must be awaited right there, in the task's own coroutine: until it is, every await of
// the task (a nested coroutine's included) throws operation_aborted.
class StepLimit {
public:
  StepLimit();
  StepLimit(const StepLimit&) = delete;
  StepLimit& operator=(const StepLimit&) = delete;
  ~StepLimit();

  // The task is about to take a step that must end within `limit`.
  void start(std::chrono::steady_clock::duration limit);
  // The step has ended; true when the limit cut it short (its await was cancelled, or would have
  // been at its next one). An abort of the task wins over the limit: when the task was aborted
  // meanwhile, this throws operation_aborted instead.
  bool finish();

private:
  friend TaskHandle spawn(const boost::asio::any_io_executor&, boost::asio::awaitable<void>, OnDrop,
                          std::shared_ptr<StepLimit>);
  struct Control;
  std::shared_ptr<Control> control_;
};

}  // namespace brenvo::async
