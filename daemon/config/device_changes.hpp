// What a configuration change did to the devices: the devices it touched, and a configuration cut
// down to some devices, for the checks and plans that look at each device by itself.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "daemon/config/model.hpp"

namespace brenvo::config {

using DeviceIds = std::set<std::string, std::less<>>;

// Each device id of either configuration whose record or whose points (in configuration order) are
// not the same in both, one being absent included. Points the two share are not looked at, nor is
// anything else of them: a change to settings, outlets or rules touches no device.
DeviceIds touched_devices(const GatewayConfig& before, const GatewayConfig& after);

// The records and the points (in order) of `devices` alone; every other member is left at its
// default.
GatewayConfig devices_only(const GatewayConfig& config, const DeviceIds& devices);

}  // namespace brenvo::config
