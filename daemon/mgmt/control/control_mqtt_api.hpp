// The control-MQTT API: the subscriber's status, its settings (read and save, credentials never
// shown) and the self-test of a set of settings against the real broker.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "daemon/common/record/record.hpp"
#include "daemon/control/mqtt/config.hpp"
#include "daemon/mgmt/core/http.hpp"

namespace brenvo::audit {
class AuditLog;
}
namespace brenvo::mgmt {
class MgmtState;
}

namespace brenvo::control_mqtt {
// The save and self-test body: every member optional, null counts as absent.
const record::Table<SaveConfigRequest>& record_table(std::type_identity<SaveConfigRequest>);
}  // namespace brenvo::control_mqtt

namespace brenvo::mgmt::control::mqtt_api {

inline constexpr std::string_view kTarget = "daemon::mgmt::control_mqtt_api";
inline constexpr std::string_view kProbe = "brenvo-control-mqtt-self-test";
inline constexpr std::string_view kDisabled = "control mqtt is disabled (enabled = false); nothing was attempted";

// The settings as shown: which credentials are set, never their values.
nlohmann::json config_view_json(const control_mqtt::ControlMqttConfig& config);
// The settings a self-test runs with: the body over the stored settings. The stored user name and
// password go only to the stored broker: a test of another broker URL carries only the
// credentials its own body gives.
control_mqtt::ControlMqttConfig self_test_settings(const control_mqtt::SaveConfigRequest& body,
                                                   const control_mqtt::ControlMqttConfig& stored);
// "fields=a,b" for the given members, "no changes" for none.
std::string audit_detail(const control_mqtt::SaveConfigRequest& request);

// GET /api/control/mqtt/status (no token).
boost::asio::awaitable<mgmt::Response> status(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// GET /api/control/mqtt/config (audit.view).
boost::asio::awaitable<mgmt::Response> get_config(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// POST /api/control/mqtt/config (device.write).
boost::asio::awaitable<mgmt::Response> save_config(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);
// POST /api/control/mqtt/test (device.write).
boost::asio::awaitable<mgmt::Response> self_test(std::shared_ptr<mgmt::MgmtState> state, mgmt::Request& request);

}  // namespace brenvo::mgmt::control::mqtt_api
