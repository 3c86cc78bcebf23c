// From configuration to running acquisition: one poll group per device that has points, and the
// scheduler started over such a list.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/bootstrap/liveness.hpp"
#include "daemon/config/device_changes.hpp"
#include "daemon/config/model.hpp"
#include "daemon/scheduler/poll_group.hpp"
#include "daemon/scheduler/poll_handler.hpp"
#include "daemon/scheduler/scheduler.hpp"

namespace brenvo::bootstrap {

// How many touched devices a change may have for what it touched to be planned again alone, the
// other devices' groups and plans kept as they are: planning one device again still looks at every
// point (for its interval, its place), so beyond a few devices one pass that plans all costs less.
inline constexpr std::size_t kFewDevices = 8;

// One group per device id among the points, in order of first appearance, enabled or not. The
// interval is the smallest frequency_ms of the device's points (0 counted as 1); when the device
// sets poll_interval_ms, a point at exactly 1000 ms stands for it instead (and 0 stays 0). The poll
// timeout is the interval clamped to 10000..30000 ms. Invalid groups are logged and left out.
std::vector<scheduler::PollGroup> build_poll_groups(const config::GatewayConfig& config);

// The groups planned for a configuration, kept for the plan of the next change.
struct PlannedGroups {
  std::shared_ptr<const config::GatewayConfig> from;
  std::vector<scheduler::PollGroup> groups;
};

// The groups of `config`, given those build_poll_groups gave for `from` (`planned`) and the devices
// the change between them touched: where few devices are touched, the others' groups are kept and
// only the touched ones are planned again (where the two share their points, every group stays in
// its place; otherwise the groups take the order of the points); otherwise all are built.
std::vector<scheduler::PollGroup> replan_poll_groups(const config::GatewayConfig& from,
                                                     std::vector<scheduler::PollGroup> planned,
                                                     const config::GatewayConfig& config,
                                                     const config::DeviceIds& touched);

// The devices a configuration change touched: each device id of either configuration whose device
// record or whose points (in configuration order) are not the same in both, one being absent
// included. A change to anything else (settings, outlets, rules) touches no device.
std::unordered_set<std::string> changed_devices(const config::GatewayConfig& before,
                                                const config::GatewayConfig& after);

// The adapter through which the group tasks reach the poll handler: forwards the polls, the
// time-outs of polls and the ticks of disabled groups only, so a reload is not passed on through
// it, and holds a liveness token for each poll or tick in flight. The liveness outlives its
// tokens: the tasks polling through the adapter hold it.
class ClosurePollHandler final : public scheduler::DevicePollHandler {
public:
  explicit ClosurePollHandler(std::shared_ptr<scheduler::DevicePollHandler> inner,
                              std::shared_ptr<PollLiveness> liveness = {})
      : inner_(std::move(inner)), liveness_(std::move(liveness)) {}
  boost::asio::awaitable<Result<std::vector<scheduler::Sample>>> poll_group(
      std::string_view group, std::span<const std::string> point_ids) override;
  boost::asio::awaitable<Result<void>> poll_group_into(std::string_view group,
                                                       std::span<const std::string> point_ids,
                                                       scheduler::GroupBuffer& buffer) override;
  void on_poll_timeout(std::string_view group, const DaemonError& error) override;
  boost::asio::awaitable<void> on_disabled_tick(std::string_view group) override;

private:
  std::shared_ptr<scheduler::DevicePollHandler> inner_;
  std::shared_ptr<PollLiveness> liveness_;
};

// A running scheduler over a copy of the groups, or nothing when the list fails the scheduler's
// checks (logged). The group tasks run on `executor`; `on_cycle` is called after every completed
// poll of every group (the southbound heartbeat); every poll in flight is entered in `liveness`.
std::optional<scheduler::Scheduler> start_scheduler(
    const boost::asio::any_io_executor& executor,
    std::shared_ptr<scheduler::DevicePollHandler> handler,
    const std::vector<scheduler::PollGroup>& groups, scheduler::CycleHook on_cycle = {},
    std::shared_ptr<PollLiveness> liveness = {});

}  // namespace brenvo::bootstrap
