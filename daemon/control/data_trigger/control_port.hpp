// The data plane's control port over the data-trigger store and the control service: which
// triggers a sample fires, and the issue of each as a one-command batch.
#pragma once

#include <memory>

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

private:
  const std::shared_ptr<ControlDataTriggerStore> store_;
  const std::shared_ptr<ctrl::ControlPlane> plane_;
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
