// The schedule dispatch task and its passes.
#include "daemon/control/schedule/dispatcher.hpp"

#include <optional>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "daemon/common/async/blocking.hpp"
#include "daemon/common/async/timeout.hpp"
#include "daemon/common/json/reader.hpp"
#include "daemon/control/schedule/store.hpp"
#include "daemon/control/writes/model.hpp"
#include "daemon/control/writes/service.hpp"

namespace asio = boost::asio;

namespace brenvo::control_schedule {

static_assert(static_cast<std::uint64_t>(std::chrono::nanoseconds(kPassInterval).count()) == kPassIntervalNs);

namespace {

// Store calls off the io threads, as named callables (g++ 12 mishandles capturing lambdas made
// inside a coroutine).
struct ListSchedules {
  std::shared_ptr<ControlScheduleStore> store;
  std::vector<ControlSchedule> operator()() const { return store->list(); }
};

struct GetSchedule {
  std::shared_ptr<ControlScheduleStore> store;
  std::string id;
  std::optional<ControlSchedule> operator()() const { return store->get(id); }
};

struct RecordRun {
  std::shared_ptr<ControlScheduleStore> store;
  std::string id;
  std::uint64_t pass_ns;
  std::string outcome;
  std::string detail;
  std::uint64_t next_ns;
  std::uint64_t ran_plan_ns;
  void operator()() const { store->set_runtime(id, pass_ns, outcome, detail, next_ns, ran_plan_ns); }
};

struct RunOutcome {
  std::string outcome;
  std::string detail;
};

std::uint64_t system_now_ns() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The raw request of one planned run, or the outcome that ends the run before it is issued.
std::expected<ctrl::IssueRequest, RunOutcome> planned_request(const ControlSchedule& s) {
  auto value = json::parse_value(s.value);
  if (!value) return std::unexpected(RunOutcome{"bad_request", "stored value is not valid JSON"});
  ctrl::RawIssueRequest raw;
  ctrl::RawCommand command;
  command.device_id = s.device_id;
  command.point_id = s.point_id;
  command.address = s.address;
  command.op = s.op;
  command.value = std::move(*value);
  raw.commands.push_back(std::move(command));
  raw.idempotency_key = run_key(s);
  raw.reason = fmt::format("定时下发: {}", s.name);
  auto valid = ctrl::parse_issue_request(raw);
  if (!valid) return std::unexpected(RunOutcome{"bad_request", std::move(valid.error())});
  valid->own_key = true;
  return std::move(*valid);
}

asio::awaitable<RunOutcome> dispatch_one(const ControlSchedule& s, const ControlPlaneLookup& lookup) {
  auto request = planned_request(s);
  if (!request) co_return std::move(request.error());
  const std::shared_ptr<ctrl::ControlPlane> control = lookup ? lookup() : nullptr;
  if (!control) co_return RunOutcome{"internal", "control registry not mounted"};
  auto issued = co_await control->issue(std::move(*request), std::string(kActor));
  if (!issued) co_return RunOutcome{std::string(ctrl::wire_name(issued.error().kind)), issued.error().message};
  if (issued->duplicate) co_return RunOutcome{"ok", "duplicate (本周期已下发)"};
  co_return RunOutcome{"ok", "dispatched"};
}

}  // namespace

std::string run_key(const ControlSchedule& schedule) {
  return fmt::format("sched:{}:{}", schedule.id, schedule.next_run_at_ns);
}

asio::awaitable<std::size_t> run_pass(std::shared_ptr<ControlScheduleStore> store, std::uint64_t pass_ns,
                                      const ControlPlaneLookup& control) {
  // Named first: g++ 12 mishandles a braced aggregate passed straight to a coroutine.
  ListSchedules list_job{store};
  auto listed = co_await async::spawn_blocking(std::move(list_job),
                                               async::JoinFailure::task(ErrorKind::StorageError, "control schedule list"));
  if (!listed) co_return 0;
  std::size_t due = 0;
  for (const ControlSchedule& listed_schedule : *listed) {
    if (!listed_schedule.enabled || listed_schedule.next_run_at_ns > pass_ns) continue;
    // Read again at its turn: the runs before it may have taken seconds, and a schedule switched
    // off, changed or deleted meanwhile must not run as it was listed.
    GetSchedule get_job{store, listed_schedule.id};
    auto current = co_await async::spawn_blocking(std::move(get_job),
                                                  async::JoinFailure::task(ErrorKind::StorageError, "control schedule get"));
    if (!current || !*current) continue;
    const ControlSchedule& s = **current;
    if (!s.enabled || s.next_run_at_ns > pass_ns) continue;
    ++due;
    // At the first pass a period after this one; the next pass comes 30 s after this one ends at
    // the earliest, so a planned time on that grid is never later than the pass that takes it.
    const std::uint64_t next_ns = plan_run(pass_ns, s.every_seconds, pass_ns + kPassIntervalNs);
    RunOutcome outcome = co_await dispatch_one(s, control);
    // The stop aborted the pass during the run: the control service recorded its batch all the
    // same, and so is the run; the pass ends there, issuing nothing more.
    const bool aborted = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (aborted) co_await asio::this_coro::throw_if_cancelled(false);
    // A change committed while the run was under way (a new period, the schedule switched off and
    // on) planned the next run itself: the record keeps that plan rather than the one made here.
    RecordRun record{store, s.id, pass_ns, std::move(outcome.outcome), std::move(outcome.detail), next_ns,
                     s.next_run_at_ns};
    auto recorded = co_await async::spawn_blocking(std::move(record),
                                                   async::JoinFailure::task(ErrorKind::StorageError, "control schedule record"));
    (void)recorded;
    if (aborted) {
      co_await asio::this_coro::throw_if_cancelled(true);
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  co_return due;
}

asio::awaitable<void> dispatch_task(std::shared_ptr<ControlScheduleStore> store, ControlPlaneLookup control,
                                    WallClock clock) {
  for (;;) {
    const std::uint64_t pass_ns = clock ? clock() : system_now_ns();
    co_await run_pass(store, pass_ns, control);
    // Schedules made or changed from now on plan their first run on the passes that follow.
    const std::uint64_t ended_ns = clock ? clock() : system_now_ns();
    store->note_next_pass(ended_ns + kPassIntervalNs);
    co_await async::sleep_for(kPassInterval);
  }
}

async::TaskHandle spawn_dispatcher(const asio::any_io_executor& executor, ControlPlaneLookup control) {
  return async::spawn(executor, dispatch_task(process_store(), std::move(control), system_now_ns));
}

}  // namespace brenvo::control_schedule
