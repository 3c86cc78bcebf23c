// Data triggers as the data plane reaches them.
#include "daemon/control/data_trigger/control_port.hpp"

#include <boost/asio/this_coro.hpp>

#include "daemon/common/async/timeout.hpp"
#include "daemon/control/writes/model.hpp"

namespace brenvo::control_data_trigger {

namespace asio = boost::asio;

namespace {

using IssueResult = ctrl::ControlResult<ctrl::IssueOutcome>;

// The part of the stop's limit left to the writes it ends, for their records.
constexpr int kRecordShare = 4;

// The parameters are taken by value because the coroutine runs as a task of its own, and its frame
// has to keep the plane and the slot alive. The slot is filled only when the issue returns, so a
// task aborted before that leaves it empty, which is how issue below recognizes it.
asio::awaitable<void> issue_into(std::shared_ptr<ctrl::ControlPlane> plane, ctrl::IssueRequest request,
                                 std::string actor, std::shared_ptr<std::optional<IssueResult>> slot) {
  *slot = co_await plane->issue(std::move(request), std::move(actor));
}

// Takes the handles by value, so they live as long as the wait does. Joining one after the other
// takes no longer than the slowest task, as all of them run meanwhile.
asio::awaitable<void> join_all(std::vector<std::shared_ptr<async::TaskHandle>> tasks) {
  for (const std::shared_ptr<async::TaskHandle>& task : tasks) (void)co_await task->join();
}

}  // namespace

DaemonError trigger_error(const ctrl::ControlError& error) {
  switch (error.kind) {
    case ctrl::ControlErrorKind::bad_request:
    case ctrl::ControlErrorKind::not_found:
    case ctrl::ControlErrorKind::unsupported:
      return DaemonError::config(error.to_string());
    case ctrl::ControlErrorKind::delivery_failed:
    case ctrl::ControlErrorKind::unconfirmed:
      return DaemonError::network(error.to_string());
    // Leaves the switch for the storage error below. Without a default case, the compiler can warn
    // when a new kind is not handled.
    case ctrl::ControlErrorKind::internal:
      break;
  }
  return DaemonError::storage(error.to_string());
}

// An op that does not parse also gives the empty string, which issue turns into a command with no
// point. For write_value with address "T1" the result is "T1".
std::string written_point(std::string_view op, std::string_view address) {
  const auto parsed = ctrl::parse_op(op);
  if (parsed == ctrl::ControlOp::write_value || parsed == ctrl::ControlOp::publish_mqtt) return std::string(address);
  return {};
}

DataTriggerControl::DataTriggerControl(std::shared_ptr<ControlDataTriggerStore> store,
                                       std::shared_ptr<ctrl::ControlPlane> plane)
    : store_(std::move(store)), plane_(std::move(plane)) {}

// Asking is also claiming: the store stamps the firing time as it selects, so a second call within
// the cooldown does not return the same trigger again.
std::vector<dataplane::DueTrigger> DataTriggerControl::due_triggers(std::string_view device_id,
                                                                    std::string_view point_id, std::int64_t now_ns) {
  std::vector<dataplane::DueTrigger> out;
  for (ControlDataTrigger& t : store_->due_triggers(device_id, point_id, now_ns)) {
    // Worked out before the push below moves op and address out of the trigger.
    std::string written = written_point(t.op, t.address);
    out.push_back(dataplane::DueTrigger{std::move(t.id), std::move(t.name), std::move(t.device_id),
                                        std::move(written), std::move(t.op), std::move(t.address),
                                        std::move(t.value)});
  }
  return out;
}

asio::awaitable<std::expected<void, dataplane::TriggerFailure>> DataTriggerControl::issue(
    dataplane::TriggerRequest request, std::string actor) {
  using Failure = dataplane::TriggerFailure;
  ctrl::RawIssueRequest raw;
  for (dataplane::TriggerCommand& c : request.commands) {
    ctrl::RawCommand command;
    command.device_id = std::move(c.device_id);
    // An empty string stands for no point, so the optional is left unset instead of naming a point
    // with an empty id. The key and the reason below are treated alike.
    if (!c.point_id.empty()) command.point_id = std::move(c.point_id);
    command.address = std::move(c.address);
    command.op = std::move(c.op);
    command.value = std::move(c.value);
    raw.commands.push_back(std::move(command));
  }
  if (!request.idempotency_key.empty()) raw.idempotency_key = std::move(request.idempotency_key);
  if (!request.reason.empty()) raw.reason = std::move(request.reason);
  const std::string trigger = std::move(request.trigger_id);
  const std::int64_t fired_at_ns = request.fired_at_ns;
  auto parsed = ctrl::parse_issue_request(raw);
  if (!parsed) {
    // A refusal at parsing is noted in the store like one from the control plane. fresh is false
    // when the trigger's last outcome was the same, and the failure then carries true as its last
    // field, marking a repeat.
    const bool fresh = store_->note_outcome(
        trigger, fired_at_ns, std::string(ctrl::wire_name(ctrl::ControlErrorKind::bad_request)), parsed.error());
    co_return std::unexpected(Failure{Failure::Step::parse, DaemonError::config(std::move(parsed.error())), !fresh});
  }
  parsed->own_key = true;
  // Its own task, so that the stop can end it: a firing is no request anybody waits for.
  auto slot = std::make_shared<std::optional<IssueResult>>();
  // Fetched before the lock is taken, so that the coroutine never suspends while holding the
  // mutex.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<async::TaskHandle> task;
  std::uint64_t task_id = 0;
  {
    // The test of stopping_ and the entry into tasks_ share one hold of the lock. Either stop
    // finds this task in the map, or this call sees stopping_ and starts nothing.
    std::lock_guard lock(tasks_mutex_);
    if (!stopping_) {
      task_id = next_task_++;
      task = std::make_shared<async::TaskHandle>(
          async::spawn(executor, issue_into(plane_, std::move(*parsed), std::move(actor), slot), async::OnDrop::abort));
      tasks_.emplace(task_id, task);
    }
  }
  // No task means that the stop came first. Like the ended write below, this does not go to
  // note_outcome from here.
  if (!task) {
    co_return std::unexpected(
        Failure{Failure::Step::issue, DaemonError::network("data trigger: the daemon is stopping; not written"), true});
  }
  (void)co_await task->join();
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_.erase(task_id);
  }
  // Empty means that the task ended without a result, which differs from a refusal: that one fills
  // the slot with an error.
  if (!*slot) {
    co_return std::unexpected(
        Failure{Failure::Step::issue, DaemonError::network("data trigger: its write was ended by the stop"), true});
  }
  IssueResult issued = std::move(**slot);
  if (!issued) {
    const ctrl::ControlError& error = issued.error();
    const bool fresh =
        store_->note_outcome(trigger, fired_at_ns, std::string(ctrl::wire_name(error.kind)), error.message);
    co_return std::unexpected(Failure{Failure::Step::issue, trigger_error(error), !fresh});
  }
  // Success is noted too, although the return value is not needed: it replaces the last failure,
  // so the same failure coming later counts as new again.
  store_->note_outcome(trigger, fired_at_ns, "ok", issued->duplicate ? "duplicate" : "dispatched");
  co_return std::expected<void, Failure>{};
}

asio::awaitable<std::size_t> DataTriggerControl::stop(std::chrono::milliseconds limit) {
  // Copies of the handles, so that the waiting happens without the mutex, which each finishing
  // issue needs to take itself out of tasks_.
  std::vector<std::shared_ptr<async::TaskHandle>> running;
  {
    std::lock_guard lock(tasks_mutex_);
    stopping_ = true;
    for (const auto& [id, task] : tasks_) running.push_back(task);
  }
  if (running.empty()) co_return 0;
  // The writes have most of the limit to finish in; the rest is for those ended to record
  // themselves. An abort not heeded at once (a device holding a write) does not hold the stop
  // past its limit: the batch is recorded all the same, on what is known of it.
  const std::chrono::milliseconds to_record = limit / kRecordShare;
  const auto finished = co_await async::with_timeout(join_all(running), limit - to_record);
  if (finished) co_return 0;
  std::size_t aborted = 0;
  for (const std::shared_ptr<async::TaskHandle>& task : running) {
    // A task may have ended between the timeout and this test; it is neither aborted nor counted.
    if (task->is_finished()) continue;
    task->abort();
    ++aborted;
  }
  (void)co_await async::with_timeout(join_all(running), to_record);
  co_return aborted;
}

}  // namespace brenvo::control_data_trigger
