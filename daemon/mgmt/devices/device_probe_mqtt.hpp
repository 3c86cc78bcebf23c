// The MQTT step of the device probe: one broker connection up to the CONNACK, nothing published
// or subscribed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "daemon/common/error.hpp"
#include "daemon/mgmt/devices/device_probe.hpp"
#include "daemon/southbound/mqtt_settings.hpp"

namespace brenvo::mgmt::devices {

// The probe's broker connection: "probe" as the device name, the probe's timeout as the limit.
Result<southbound::MqttProbeConnection> mqtt_probe_connection(const ProbeContext& ctx);

// The connection error's kind: a refused configuration is an invalid endpoint.
std::string_view mqtt_probe_error_kind(const DaemonError& error);

boost::asio::awaitable<ProbeOutcome> probe_mqtt(const ProbeContext& ctx);

}  // namespace brenvo::mgmt::devices
