// The acquisition scheduler: one polling task per poll group, each waking on its group's interval
// and asking the poll handler for one poll per tick, under the group's time limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/task.hpp"
#include "daemon/common/error.hpp"
#include "daemon/scheduler/poll_group.hpp"
#include "daemon/scheduler/poll_handler.hpp"
#include "daemon/scheduler/sampling.hpp"

namespace brenvo::scheduler {

// Current depth of the northbound send queue, in batches.
using QueueDepthProbe = std::function<std::uint64_t()>;

// One poll of a group task has completed (successfully or not); disabled ticks do not count.
struct PollCycle {
  std::string_view group;
  bool succeeded = false;
  std::uint64_t samples = 0;
};
// Called on the polling task right after each cycle; must be cheap and must not block.
using CycleHook = std::function<void(const PollCycle&)>;

// The hook every task of one scheduler reads, replaceable while the tasks run.
class CycleHookSlot {
public:
  // A task's own copy of the hook, taken again only after a set(): reading the shared pointer on
  // every poll would have all io threads take turns on its lock.
  struct Reader {
    std::shared_ptr<const CycleHook> hook;
    std::uint64_t version = 0;
  };

  void set(CycleHook hook);
  void call(const PollCycle& cycle, Reader& reader) const;

private:
  std::atomic<std::shared_ptr<const CycleHook>> hook_;
  std::atomic<std::uint64_t> version_{0};  // bumped by every set(), after the hook is in place
};

// Where a reload leaves a running group task its group as now configured (scheduler.cpp).
class GroupInbox;

// What the group tasks of one scheduler share besides the handler.
struct GroupTaskExtras {
  std::shared_ptr<SharedSamplingController> sampling;  // with depth_probe: adaptive sampling on
  QueueDepthProbe depth_probe;
  std::shared_ptr<CycleHookSlot> hook;
};

// One poll of one group with its bookkeeping: the poll-duration metric, the statistics and, on
// failure, the WARN line. A disabled group returns at once and touches nothing. Returns the error
// of a failed or timed-out poll, for callers that report it further.
boost::asio::awaitable<std::optional<DaemonError>> poll_group_once(DevicePollHandler& handler,
                                                                   const PollGroup& group,
                                                                   SchedulerStats& stats);

// The body of one group's task; ends only when aborted. Its polls run inline under `step`, which
// must be given to async::spawn with the task; `inbox` brings it the group's later settings.
boost::asio::awaitable<void> group_task(std::shared_ptr<DevicePollHandler> handler,
                                        PollGroup group, std::shared_ptr<SchedulerStats> stats,
                                        GroupTaskExtras extras, bool first_tick_immediate,
                                        std::shared_ptr<async::StepLimit> step,
                                        std::shared_ptr<GroupInbox> inbox);

class Scheduler {
public:
  struct Options {
    std::shared_ptr<SharedSamplingController> sampling;
    QueueDepthProbe depth_probe;
    CycleHook on_cycle;
  };

  // Validates the list as validate_groups does and spawns one task per group, first tick one
  // interval from now. Nothing is spawned when the list is refused.
  static Result<Scheduler> start(const boost::asio::any_io_executor& executor,
                                 std::shared_ptr<DevicePollHandler> handler,
                                 std::vector<PollGroup> groups, Options options = {});

  // A non-empty list of valid groups with distinct names (exact comparison).
  static Result<void> validate_groups(std::span<const PollGroup> groups);

  // Spawns group_task; the handle aborts the task when dropped. With `inbox`, the task takes the
  // groups later offered there.
  static async::TaskHandle spawn_group_task(const boost::asio::any_io_executor& executor,
                                            std::shared_ptr<DevicePollHandler> handler,
                                            PollGroup group, std::shared_ptr<SchedulerStats> stats,
                                            bool first_tick_immediate, GroupTaskExtras extras = {},
                                            std::shared_ptr<GroupInbox> inbox = {});

  Scheduler(Scheduler&&) noexcept = default;
  Scheduler& operator=(Scheduler&&) noexcept = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  // Dropping a scheduler aborts its tasks without waiting for them; stop() waits.
  ~Scheduler() = default;

  // Replaces the running groups with `groups`, all or nothing: a refused list leaves every task
  // running as it was. A running group equal in every field to its new one and not named in
  // `changed` (devices whose reading changed where the group does not show it: how the device is
  // reached or its points decoded) is left alone: its task, schedule, sampling period and any poll
  // under way. Every other group of a running name is offered to its task, which ends a poll under
  // way as it began; one named in `changed` or whose point list changed is then polled at once
  // with the new group, any other (its schedule alone changed) one new interval after its last
  // poll began. A new name gets a task whose first tick is immediate; the task of a name no longer
  // listed is aborted. Names that stay keep their statistics.
  Result<void> rebuild_groups(const std::vector<PollGroup>& groups,
                              const std::unordered_set<std::string>& changed = {});

  // Aborts every task, then waits for each to end.
  static boost::asio::awaitable<void> stop(Scheduler scheduler);

  // Called after every completed poll of every group task, also of tasks spawned later.
  void set_cycle_hook(CycleHook hook);

  std::shared_ptr<SchedulerStats> group_stats(std::string_view name) const;
  // Names of the running groups, in the order of the list last started or rebuilt with.
  const std::vector<std::string>& group_names() const { return names_; }
  // The running groups, same order (for groups_differ).
  const std::vector<PollGroup>& groups() const { return groups_; }
  const std::shared_ptr<DevicePollHandler>& handler() const { return handler_; }

private:
  Scheduler(boost::asio::any_io_executor executor, std::shared_ptr<DevicePollHandler> handler,
            Options options);
  GroupTaskExtras extras() const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<DevicePollHandler> handler_;
  std::shared_ptr<SharedSamplingController> sampling_;
  QueueDepthProbe depth_probe_;
  std::shared_ptr<CycleHookSlot> hook_;
  std::vector<std::string> names_;
  std::vector<PollGroup> groups_;
  std::vector<async::TaskHandle> handles_;
  std::vector<std::shared_ptr<GroupInbox>> inboxes_;  // one per task, same order
  std::map<std::string, std::shared_ptr<SchedulerStats>, std::less<>> stats_;
};

}  // namespace brenvo::scheduler
