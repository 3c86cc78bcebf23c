// The data triggers API: list, read, create, change, switch on or off and delete the stored triggers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/control/data_trigger/store.hpp"
#include "daemon/control/writes/model.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::mgmt::control::data_trigger_api {

// The create and change body: an object, or the array of these values in order (the cooldown may
// be left out). An absent cooldown is 0.
struct TriggerBody {
  std::string name;
  std::string device_id;
  std::string point_id;
  std::string op;
  std::string address;
  nlohmann::json value;
  std::uint64_t cooldown_ms = 0;
  // Absent: a new trigger is enabled, a changed one re-enabled.
  std::optional<bool> enabled;

  control_data_trigger::ControlDataTriggerConfig to_config() const;
};

struct EnableBody {
  bool enabled = false;
};

const record::Table<TriggerBody>& record_table(std::type_identity<TriggerBody>);
const record::Table<EnableBody>& record_table(std::type_identity<EnableBody>);

// The checks of a create or change body; the bad_request error of the first that fails.
std::optional<ctrl::ControlError> to_control_config(const TriggerBody& body);

// GET /api/control/data-triggers
boost::asio::awaitable<mgmt::Response> list(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// POST /api/control/data-triggers
boost::asio::awaitable<mgmt::Response> create(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// GET /api/control/data-triggers/:id
boost::asio::awaitable<mgmt::Response> get(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// PUT /api/control/data-triggers/:id
boost::asio::awaitable<mgmt::Response> update(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// DELETE /api/control/data-triggers/:id
boost::asio::awaitable<mgmt::Response> remove(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// POST /api/control/data-triggers/:id/enable
boost::asio::awaitable<mgmt::Response> set_enabled(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::control::data_trigger_api
