// The data plane's control port over the data-trigger store and the control service: which
// triggers a sample fires, and the issue of each as a one-command batch.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "daemon/common/async/task.hpp"
#include "daemon/control/data_trigger/store.hpp"
#include "daemon/control/writes/service.hpp"
#include "daemon/dataplane/ports.hpp"

namespace brenvo::control_data_trigger {

class DataTriggerControl final : public dataplane::ControlPort {
public:
  DataTriggerControl(std::shared_ptr<ControlDataTriggerStore> store, std::shared_ptr<ctrl::ControlPlane> plane);

  std::vector<dataplane::DueTrigger> due_triggers(std::string_view device_id, std::string_view point_id,
                                                  std::int64_t now_ns) override;
  boost::asio::awaitable<std::expected<void, dataplane::TriggerFailure>> issue(dataplane::TriggerRequest request,
                                                                               std::string actor) override;

  // At the daemon's stop, once no reading fires a trigger any more: no firing is issued from here
  // on, those being written finish within most of `limit`, and those still under way then are
  // aborted, each batch recorded as far as it is known (unconfirmed where a write was in flight),
  // so that none is left claimed; the stop waits for none past `limit`. The number aborted.
  boost::asio::awaitable<std::size_t> stop(std::chrono::milliseconds limit);

private:
  const std::shared_ptr<ControlDataTriggerStore> store_;
  const std::shared_ptr<ctrl::ControlPlane> plane_;

  std::mutex tasks_mutex_;
  bool stopping_ = false;  // guarded by tasks_mutex_
  std::uint64_t next_task_ = 0;
  std::map<std::uint64_t, std::shared_ptr<async::TaskHandle>> tasks_;  // the issues under way
};

// The point a trigger's command names: for write_value and publish_mqtt the point (or topic) its
// address names, written in that point's own encoding; never the watched point, which a stored
// trigger whose target point is gone would otherwise write instead (the control service refuses a
// point the device does not have). A register or coil write goes to its raw address and names no
// point: the watched one is not what it writes, and the history would say so.
std::string written_point(std::string_view op, std::string_view address);

// The daemon error a refused trigger write is logged with: the control error's text under the
// kind that fits it (ConfigError for refusals, NetworkError for delivery, StorageError else).
DaemonError trigger_error(const ctrl::ControlError& error);

}  // namespace brenvo::control_data_trigger
