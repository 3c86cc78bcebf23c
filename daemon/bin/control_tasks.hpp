// The control plane's own long-lived tasks at start-up: the control-MQTT settings store and the
// schedule store opened in brenvo.db, the schedule dispatcher and the MQTT control subscriber.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/common/async/task.hpp"

namespace brenvo::bootstrap {
class DaemonShared;
}

namespace brenvo::control_mqtt {
class ControlMqttStore;
}
namespace brenvo::control_schedule {
class ControlScheduleStore;
}

namespace brenvo::bin {

struct ControlTasks {
  async::TaskHandle dispatcher;
  async::TaskHandle subscriber;
  // The stores the tasks run on, for the management API (none when they could not be opened).
  std::shared_ptr<control_mqtt::ControlMqttStore> mqtt_store;
  std::shared_ptr<control_schedule::ControlScheduleStore> schedule_store;
};

// Registers `db_path` for both stores, opens them (logging their backend) and starts both tasks;
// the tasks take the control service from `shared` whenever they need it.
boost::asio::awaitable<ControlTasks> start_control_tasks(std::shared_ptr<bootstrap::DaemonShared> shared,
                                                         std::filesystem::path db_path);

// Aborts and joins the tasks.
boost::asio::awaitable<void> stop_control_tasks(ControlTasks& tasks);

}  // namespace brenvo::bin
