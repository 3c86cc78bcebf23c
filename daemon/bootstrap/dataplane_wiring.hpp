// The data plane's place in the start-up: built around the southbound handler, bound to the
// telemetry store and the north runtime, and the reconnect sweep over its inner handler.
#pragma once

#include <memory>

#include "daemon/bootstrap/supervision.hpp"
#include "daemon/config_store/handle.hpp"
#include "daemon/dataplane/dataplane.hpp"
#include "daemon/scheduler/poll_handler.hpp"

namespace brenvo::north {
class NorthRuntime;
}

namespace brenvo::bootstrap {

class DaemonShared;

// The data plane around `inner`, with the shared live broadcast and liveness map and the
// telemetry store when it opened.
std::shared_ptr<dataplane::Dataplane> build_dataplane(const DaemonShared& shared,
                                                      std::shared_ptr<config_store::ConfigHandle> handle,
                                                      std::shared_ptr<scheduler::DevicePollHandler> inner);

// The north runtime as the data plane submits to it.
std::shared_ptr<dataplane::NorthPort> north_port(std::shared_ptr<north::NorthRuntime> runtime);

// What the reconnect sweep reads of the data plane.
ReconnectSweepSource sweep_source(const std::shared_ptr<dataplane::Dataplane>& plane);

}  // namespace brenvo::bootstrap
